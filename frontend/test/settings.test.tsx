import { act, fireEvent, render, screen } from '@testing-library/react';
import { startKeybinds } from '../src/data/keybinds';
import { describe, expect, it, vi } from 'vitest';
import { SettingsModal, mouseRefusal } from '../src/settings/SettingsModal';
import type { Keybinds } from '../src/types';
import { flush, installBridge, type FakeBridge } from './fakeBridge';

const stored: Keybinds = { pushToTalk: '', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };

async function openModal(kb: Partial<Keybinds> = {}, setup?: (b: FakeBridge) => void) {
  const b = installBridge();
  b.answer('get_keybinds', { ...stored, ...kb });
  setup?.(b);
  const onClose = vi.fn();
  const onQuietOpacityChange = vi.fn();
  const view = render(<SettingsModal onClose={onClose} quietOpacity={0.72} onQuietOpacityChange={onQuietOpacityChange} />);
  await flush();
  return { b, onClose, onQuietOpacityChange, ...view };
}

const row = (c: HTMLElement, field: string) => c.querySelector(`[data-field="${field}"]`) as HTMLElement;
const keycap = (c: HTMLElement, field: string) => row(c, field).querySelector('.keycap') as HTMLButtonElement;
const lastSaved = (b: FakeBridge) => (b.callsOf('set_keybinds').at(-1)?.args as { keybinds: Keybinds } | undefined)?.keybinds;
const press = async (init: KeyboardEventInit) => {
  fireEvent.keyDown(document.body, init);
  await flush();
};
const mouse = async (button: number, target: Element = document.body) => {
  fireEvent.mouseDown(target, { button });
  await flush();
};

describe('recording a binding', () => {
  it('a lone modifier keeps recording; Control with K binds Control+KeyK', async () => {
    const { b, container } = await openModal();
    fireEvent.click(keycap(container, 'toggleMic'));
    expect(keycap(container, 'toggleMic').textContent).toBe('Press a key or mouse button…');
    await press({ key: 'Control', code: 'ControlLeft', ctrlKey: true });
    expect(b.callsOf('set_keybinds')).toHaveLength(0);
    await press({ key: 'Process', code: 'Unidentified', ctrlKey: true });
    expect(b.callsOf('set_keybinds')).toHaveLength(0);
    await press({ key: 'k', code: 'KeyK', ctrlKey: true });
    expect(lastSaved(b)).toEqual({ ...stored, toggleMic: 'Control+KeyK' });
    expect(keycap(container, 'toggleMic').textContent).toBe('Ctrl + K');
  });

  it('Escape stops recording and changes nothing; a second Escape closes the modal', async () => {
    const { b, container, onClose } = await openModal({ toggleMic: 'KeyM' });
    fireEvent.click(keycap(container, 'toggleMic'));
    await press({ key: 'Escape', code: 'Escape' });
    expect(b.callsOf('set_keybinds')).toHaveLength(0);
    expect(keycap(container, 'toggleMic').textContent).toBe('M');
    expect(onClose).not.toHaveBeenCalled();
    await press({ key: 'Escape', code: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('refuses the right button and keeps recording; the back button binds Mouse4', async () => {
    const { b, container } = await openModal();
    fireEvent.click(keycap(container, 'pushToTalk'));
    await mouse(2);
    expect(row(container, 'pushToTalk').textContent).toContain(mouseRefusal);
    expect(b.callsOf('set_keybinds')).toHaveLength(0);
    await mouse(3);
    expect(lastSaved(b)?.pushToTalk).toBe('Mouse4');
    expect(keycap(container, 'pushToTalk').textContent).toBe('Mouse 4');
    expect(row(container, 'pushToTalk').textContent).not.toContain(mouseRefusal);
  });

  it('a left press on the recording keycap refuses, then its click stops recording and clears the message', async () => {
    const { b, container } = await openModal();
    const cap = keycap(container, 'toggleDeafen');
    fireEvent.click(cap);
    await mouse(0, cap);
    expect(row(container, 'toggleDeafen').textContent).toContain(mouseRefusal);
    fireEvent.click(cap);
    await flush();
    expect(row(container, 'toggleDeafen').textContent).not.toContain(mouseRefusal);
    expect(cap.textContent).toBe('Unbound');
    expect(b.callsOf('set_keybinds')).toHaveLength(0);
  });

  it('the recorder takes presses before anything else sees them', async () => {
    const { container } = await openModal();
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    fireEvent.click(keycap(container, 'toggleMic'));
    await press({ key: 'j', code: 'KeyJ' });
    window.removeEventListener('keydown', seen);
    expect(seen).not.toHaveBeenCalled();
  });

  it('clicking another keycap moves the recording there; a refused save says why and shows the bindings in effect', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { b, container } = await openModal({}, (bb) => bb.reject('set_keybinds', 'disk full'));
    fireEvent.click(keycap(container, 'toggleMic'));
    fireEvent.click(keycap(container, 'pushToMute'));
    expect(keycap(container, 'toggleMic').textContent).toBe('Unbound');
    await press({ key: 'F7', code: 'F7' });
    expect(errors).toHaveBeenCalledWith('[keybinds] save failed:', 'disk full');
    expect(b.callsOf('set_keybinds')).toHaveLength(1);
    // The native side kept (and applies) the old record: the editor reads it back.
    expect(keycap(container, 'pushToMute').textContent).toBe('Unbound');
    expect(container.querySelector('.hud-banner')?.textContent).toBe("Couldn't save your keybinds, so the change is not in effect: disk full");

    // A save that goes through takes the message away.
    b.answer('set_keybinds', null);
    fireEvent.click(keycap(container, 'pushToMute'));
    await press({ key: 'F8', code: 'F8' });
    expect(lastSaved(b)).toEqual({ ...stored, pushToMute: 'F8' });
    expect(keycap(container, 'pushToMute').textContent).toBe('F8');
    expect(container.querySelector('.hud-banner')).toBeNull();
  });

  it('a refusal that an answered later save overtook changes nothing', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { b, container } = await openModal();
    const held = b.hold('set_keybinds');
    fireEvent.click(keycap(container, 'toggleMic'));
    await press({ key: 'm', code: 'KeyM' });
    fireEvent.click(keycap(container, 'pushToMute'));
    await press({ key: 'F7', code: 'F7' });
    await act(async () => {
      held.pending[0].reject('busy');
      held.pending[1].resolve(null);
    });
    await flush();
    expect(lastSaved(b)).toEqual({ ...stored, toggleMic: 'KeyM', pushToMute: 'F7' });
    expect(keycap(container, 'toggleMic').textContent).toBe('M');
    expect(keycap(container, 'pushToMute').textContent).toBe('F7');
    expect(container.querySelector('.hud-banner')).toBeNull();
  });
});

describe('row notes, clearing and capture', () => {
  const noteCases: { name: string; kb: Partial<Keybinds>; field: keyof Keybinds; shows: string[]; hides: string[] }[] = [
    { name: 'plain middle click', kb: { toggleMic: 'MouseMiddle' }, field: 'toggleMic', shows: ['keeps working normally'], hides: ['Captured everywhere'] },
    { name: 'Space with capture on', kb: { pushToTalk: 'Space' }, field: 'pushToTalk', shows: ['Captured everywhere'], hides: [] },
    { name: 'Space with capture off', kb: { pushToTalk: 'Space', captureKeybinds: false }, field: 'pushToTalk', shows: [], hides: ['Captured everywhere'] },
    { name: 'Control+Space', kb: { pushToTalk: 'Control+Space' }, field: 'pushToTalk', shows: [], hides: ['Captured everywhere'] },
    { name: 'a stored right button', kb: { toggleDeafen: 'MouseRight' }, field: 'toggleDeafen', shows: ['can no longer be bound', 'Mouse 2'], hides: [] },
  ];
  it.each(noteCases)('$name', async ({ kb, field, shows, hides }) => {
    const { container } = await openModal(kb);
    const t = row(container, field).textContent;
    for (const s of shows) expect(t).toContain(s);
    for (const s of hides) expect(t).not.toContain(s);
  });

  it('"Clear" empties a binding and saves the whole record', async () => {
    const { b, container } = await openModal({ toggleDeafen: 'MouseRight' });
    fireEvent.click(row(container, 'toggleDeafen').querySelector('.link-button')!);
    await flush();
    expect(lastSaved(b)).toEqual({ ...stored, toggleDeafen: '' });
    expect(keycap(container, 'toggleDeafen').textContent).toBe('Unbound');
  });

  it('the capture box saves at once', async () => {
    const { b } = await openModal();
    fireEvent.click(screen.getByLabelText(/Capture bound input/));
    await flush();
    expect(lastSaved(b)).toEqual({ ...stored, captureKeybinds: false });
  });

});

describe('the other sections', () => {
  it('shows pinned transparency and sends the new opacity', async () => {
    const { container, onQuietOpacityChange } = await openModal();
    expect(container.textContent).toContain('Transparency 28%');
    const slider = container.querySelectorAll('input[type="range"]')[0] as HTMLInputElement;
    fireEvent.change(slider, { target: { value: '0.8' } });
    expect(onQuietOpacityChange).toHaveBeenCalledTimes(1);
    expect(onQuietOpacityChange.mock.calls[0][0]).toBeCloseTo(0.2);
  });

  it('normalises the sensitivity when the field loses focus and broadcasts it', async () => {
    const { b } = await openModal();
    const field = screen.getByDisplayValue('2') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '3.14159' } });
    expect(b.emitted).toHaveLength(0);
    fireEvent.blur(field);
    await flush();
    expect(field.value).toBe('3.1');
    expect(window.localStorage.getItem('map:mouseSensitivity')).toBe('3.1');
    expect(b.emitted).toEqual([{ event: 'map-setting', payload: { setting: 'mouseSensitivity', value: 3.1 } }]);
    fireEvent.change(field, { target: { value: '50' } });
    fireEvent.blur(field);
    await flush();
    expect(field.value).toBe('2');
  });

  it('the minimap transparency slider writes 1 − value, rounded', async () => {
    const { b, container } = await openModal();
    const slider = container.querySelectorAll('input[type="range"]')[1] as HTMLInputElement;
    fireEvent.change(slider, { target: { value: '0.35' } });
    await flush();
    expect(b.emitted.at(-1)?.payload).toEqual({ setting: 'minimapOpacity', value: 0.65 });
    expect(container.textContent).toContain('Transparency 35%');
  });

  it('offers an available update and names an unknown site for a bad address', async () => {
    const { b } = await openModal({}, (bb) =>
      bb.answer('check_for_update', { available: true, currentVersion: '0.2.25', version: '0.3.0', downloadUrl: 'https://', notes: 'Faster maps' }),
    );
    expect(screen.getByText('Version 0.3.0 is available')).toBeTruthy();
    expect(screen.getByText('Faster maps')).toBeTruthy();
    expect(screen.getByText('Downloads from an unknown site')).toBeTruthy();
    fireEvent.click(screen.getByText('Download update'));
    await flush();
    expect(b.opened).toEqual(['https://']);
    expect(screen.getByText('Version 0.2.25')).toBeTruthy();
  });

  it('each opening asks for the update information afresh', async () => {
    const { b, unmount } = await openModal();
    unmount();
    render(<SettingsModal onClose={() => {}} quietOpacity={1} onQuietOpacityChange={() => {}} />);
    await flush();
    expect(b.callsOf('check_for_update')).toHaveLength(2);
  });

  it('account: signed in offers log out; signed out (or failed status) offers log in', async () => {
    const first = await openModal();
    expect(screen.getByText('SteamID 76561198000000001')).toBeTruthy();
    fireEvent.click(screen.getByText('Log out'));
    await flush();
    expect(first.b.callsOf('logout')).toHaveLength(1);
    first.unmount();
    const second = await openModal({}, (b) => b.reject('auth_status', 'x'));
    expect(screen.getByText('Not signed in')).toBeTruthy();
    fireEvent.click(screen.getByText('Log in with Steam'));
    await flush();
    expect(second.b.callsOf('start_login')).toHaveLength(1);
  });

  it('closes from its chip and its backdrop, not from a click inside', async () => {
    const { container, onClose } = await openModal();
    const backdrop = container.querySelector('.modal-layer')!;
    const clickOn = (pressed: Element, released: Element) => {
      fireEvent.pointerDown(pressed, { button: 0 });
      fireEvent.click(released);
    };
    clickOn(container.querySelector('.settings-modal')!, container.querySelector('.settings-modal')!);
    // a press inside released over the backdrop: the browser clicks their common ancestor, the backdrop
    clickOn(screen.getByDisplayValue('2'), backdrop);
    expect(onClose).not.toHaveBeenCalled();
    clickOn(backdrop, backdrop);
    fireEvent.click(screen.getByTitle('Close'));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('a left click on the backdrop still closes while a row records', async () => {
    const { container, onClose } = await openModal();
    fireEvent.click(keycap(container, 'toggleMic'));
    const backdrop = container.querySelector('.modal-layer')!;
    fireEvent.pointerDown(backdrop, { button: 0 });
    await mouse(0, backdrop);
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('reading before editing', () => {
  // "start": the HUD page's keybinds source starts (one read); "open": the modal opens (one
  // more read); "bind": the player records M on "Toggle mic"; [i, how]: read i settles.
  type Step = 'start' | 'open' | 'bind' | 'retry' | [number, 'stored' | 'older' | 'fail' | 'junk'];
  const older: Keybinds = { ...stored, toggleHud: 'F2', pushToTalk: 'KeyV' };
  const cases: { name: string; steps: Step[]; saved: Keybinds[]; toggleMic: string; banner: string | null }[] = [
    { name: 'the read fails: the error shows and nothing is saved', steps: ['open', [0, 'fail'], 'bind'], saved: [], toggleMic: 'Unbound', banner: "Couldn't read your keybinds: no settings" },
    { name: 'the read answers no record: the same', steps: ['open', [0, 'junk'], 'bind'], saved: [], toggleMic: 'Unbound', banner: "Couldn't read your keybinds: The bindings could not be read." },
    { name: 'the read fails, then a retry reads: the edit keeps the other bindings', steps: ['open', [0, 'fail'], 'retry', [1, 'stored'], 'bind'], saved: [{ ...stored, toggleMic: 'KeyM' }], toggleMic: 'M', banner: null },
    { name: 'the read is late: an edit before it saves nothing, one after it keeps the rest', steps: ['open', 'bind', [0, 'stored'], 'bind'], saved: [{ ...stored, toggleMic: 'KeyM' }], toggleMic: 'M', banner: null },
    { name: 'an edit on the earlier read before the fresh read answers: the stale answer changes nothing', steps: ['start', [0, 'older'], 'open', 'bind', [1, 'stored']], saved: [{ ...older, toggleMic: 'KeyM' }], toggleMic: 'M', banner: null },
    { name: 'a failed fresh read keeps the earlier record editable', steps: ['start', [0, 'stored'], 'open', [1, 'fail'], 'bind'], saved: [{ ...stored, toggleMic: 'KeyM' }], toggleMic: 'M', banner: null },
  ];
  it.each(cases)('$name', async ({ steps, saved, toggleMic, banner }) => {
    const b = installBridge();
    const held = b.hold('get_keybinds');
    let container: HTMLElement | null = null;
    const stops: (() => void)[] = [];
    for (const step of steps) {
      if (step === 'start') stops.push(startKeybinds());
      else if (step === 'open') container = render(<SettingsModal onClose={() => {}} quietOpacity={0.72} onQuietOpacityChange={() => {}} />).container;
      else if (step === 'retry') fireEvent.click(screen.getByText('Retry'));
      else if (step === 'bind') {
        fireEvent.click(keycap(container!, 'toggleMic'));
        await press({ key: 'm', code: 'KeyM' });
      } else {
        const [i, how] = step;
        const p = held.pending[i];
        await act(async () => {
          if (how === 'fail') p.reject('no settings');
          else p.resolve(how === 'junk' ? null : how === 'older' ? older : stored);
        });
      }
      await flush();
    }
    stops.forEach((stop) => stop());
    expect(b.callsOf('set_keybinds').map((c) => (c.args as { keybinds: Keybinds }).keybinds)).toEqual(saved);
    expect(keycap(container!, 'toggleMic').textContent).toBe(toggleMic);
    expect(container!.querySelector('.hud-banner')?.textContent ?? null).toBe(banner === null ? null : `${banner} Retry`);
  });
});
