import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { layoutStorageKey } from '../src/layout/layout';
import { browserWaitMs } from '../src/layout/SignInPlate';
import { routeVoiceAction, type VoiceApi } from '../src/data/voice';
import { flush, installBridge, signedIn, type FakeBridge } from './fakeBridge';

async function renderHud(opts: { visible?: boolean; auth?: unknown | 'hold' | 'reject'; label?: string } = {}) {
  const b = installBridge(opts.label ?? 'hud');
  b.answer('hud_state', { visible: opts.visible ?? false });
  if (opts.auth === 'hold') b.hold('auth_status');
  else if (opts.auth === 'reject') b.reject('auth_status', 'boom');
  else if (opts.auth !== undefined) b.answer('auth_status', opts.auth);
  const view = render(<App />);
  await flush();
  return { b, ...view };
}

const panelsShown = (c: HTMLElement) => [...c.querySelectorAll('[data-panel]')].map((e) => e.getAttribute('data-panel'));
const closeCalls = (b: FakeBridge) => b.callsOf('set_hud_visible');
const key = async (init: KeyboardEventInit) => {
  fireEvent.keyDown(document.body, init);
  await flush();
};

describe('the root view', () => {
  it('shows the voice-debug view in the "debug" window and runs no HUD data source there', async () => {
    vi.useFakeTimers();
    const { b, container } = await renderHud({ label: 'debug' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(container.textContent).toContain('Not connected to voice chat.');
    const names = new Set(b.calls.map((c) => c.name));
    for (const n of ['friends_list', 'map_live', 'dinosaur_live', 'voice_token', 'hud_state']) expect(names.has(n)).toBe(false);
  });

  it('runs each HUD data source once in any other window, whatever the HUD shows', async () => {
    vi.useFakeTimers();
    const { b } = await renderHud({ label: 'hud', auth: { loggedIn: false } });
    expect(b.callsOf('friends_list')).toHaveLength(1);
    expect(b.callsOf('dinosaur_live')).toHaveLength(1);
    expect(b.callsOf('map_live')).toHaveLength(1);
    expect(b.listenerCount('voice-action')).toBe(1);
  });
});

describe('what the HUD draws in each state', () => {
  const teleport = { friends: [], incoming: [], outgoing: [], incomingTeleports: [{ id: 't1', requesterName: 'Rex' }], sentTeleport: null };

  it('closed and signed out: nothing at all, not even a teleport toast', async () => {
    const b = installBridge();
    b.answer('friends_list', teleport).answer('auth_status', { loggedIn: false });
    const { container } = render(<App />);
    await flush();
    expect(container.innerHTML).toBe('');
  });

  it.each([
    ['signed in', signedIn],
    ['status not yet known', 'hold'],
  ])('closed and %s: the pinned panels and the closed toasts', async (_n, auth) => {
    const b = installBridge();
    b.answer('friends_list', teleport);
    if (auth === 'hold') b.hold('auth_status');
    else b.answer('auth_status', auth);
    const { container } = render(<App />);
    await flush();
    expect(container.querySelector('.hud-layer.mode-closed')).not.toBeNull();
    expect(panelsShown(container)).toEqual(['minimap', 'voice', 'dinosaur']);
    expect(container.querySelector('.hud-root')).toBeNull();
    expect(container.querySelector('.teleport-toasts.closed')?.textContent).toContain('Rex wants to teleport to you');
    // the toggle binding is read when the page starts, before the HUD was ever opened
    expect(container.querySelector('.teleport-toasts.closed')?.textContent).toContain('F1 to respond');
    expect(container.querySelector('.teleport-toasts button')).toBeNull();
  });

  it('closed with no panel both enabled and pinned: no panel layer', async () => {
    window.localStorage.setItem(
      layoutStorageKey,
      JSON.stringify({ minimap: { pinned: false }, voice: { enabled: false }, dinosaur: { pinned: false } }),
    );
    const { container } = await renderHud({ visible: false });
    expect(container.querySelector('.hud-layer')).toBeNull();
  });

  it('open before the status is known: only the scrim, and a click on it closes the HUD', async () => {
    const { b, container } = await renderHud({ visible: true, auth: 'hold' });
    expect(container.querySelector('.hud-scrim')).not.toBeNull();
    expect(container.querySelector('.hud-layer, .hud-toolbar, .signin-plate')).toBeNull();
    fireEvent.click(container.querySelector('.hud-scrim')!);
    await flush();
    expect(closeCalls(b)).toEqual([{ name: 'set_hud_visible', args: { visible: false } }]);
  });

  it('open and signed out (a rejected status counts so): the sign-in plate instead of the panels', async () => {
    const { container } = await renderHud({ visible: true, auth: 'reject' });
    expect(screen.getByText('Sign in with Steam')).toBeTruthy();
    expect(container.querySelector('.hud-layer, .hud-toolbar')).toBeNull();
  });

  it('open and signed in: panels in their open placement, the toolbar and the toggle hint', async () => {
    const { container } = await renderHud({ visible: true });
    expect(container.querySelector('.hud-layer.mode-open')).not.toBeNull();
    expect(panelsShown(container)).toEqual(['map', 'voice', 'friends', 'dinosaur']);
    expect(container.querySelector('.toolbar-hint')?.textContent).toBe('F1 or Esc to close');
  });

  it('sign-out while open swaps everything for the plate at once; sign-in swaps back', async () => {
    const { b, container } = await renderHud({ visible: true });
    b.answer('auth_status', { loggedIn: false });
    await b.fire('auth-changed');
    expect(container.querySelector('.signin-plate')).not.toBeNull();
    expect(container.querySelector('.hud-toolbar')).toBeNull();
    b.answer('auth_status', signedIn);
    await b.fire('auth-changed');
    expect(container.querySelector('.hud-toolbar')).not.toBeNull();
    expect(b.callsOf('auth_status').length).toBeGreaterThanOrEqual(3);
  });

  it('follows "hud-state" events, and a rejected hud_state leaves it closed until the first one', async () => {
    const b = installBridge();
    b.reject('hud_state', 'boom');
    const { container } = render(<App />);
    await flush();
    expect(container.querySelector('.hud-root')).toBeNull();
    await b.fire('hud-state', { visible: true });
    expect(container.querySelector('.hud-root')).not.toBeNull();
    await b.fire('hud-state', { visible: false });
    expect(container.querySelector('.hud-root')).toBeNull();
  });
});

describe('heartbeat', () => {
  it('beats at once when the HUD opens, every 2 s while open, ignores rejections and stops on close', async () => {
    vi.useFakeTimers();
    const { b } = await renderHud({ visible: true });
    b.reject('hud_heartbeat', 'nope');
    expect(b.callsOf('hud_heartbeat')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1999);
    });
    expect(b.callsOf('hud_heartbeat')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(b.callsOf('hud_heartbeat')).toHaveLength(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(b.callsOf('hud_heartbeat')).toHaveLength(4);
    await b.fire('hud-state', { visible: false });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(b.callsOf('hud_heartbeat')).toHaveLength(4);
    await b.fire('hud-state', { visible: true });
    expect(b.callsOf('hud_heartbeat')).toHaveLength(5);
  });

  it('drops malformed service entries instead of failing a panel, and keeps beating', async () => {
    vi.useFakeTimers();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const b = installBridge();
    b.answer('hud_state', { visible: true });
    // malformed entries beside good ones: not records, or records without an id
    b.answer('friends_list', {
      friends: [null, 7, { name: 'No id' }, { id: 'a', name: 'Kept', online: true }, []],
      incoming: 'x',
      outgoing: [null, { id: 'r2', name: 'Asked' }],
      incomingTeleports: [{}, null, { id: 't1', requesterName: 'Rex' }],
      sentTeleport: 3,
    });
    b.answer('dinosaur_live', { status: 'live', vitals: { health: { a: 1 } }, primeStatus: { isEligiblePrime: true, conditions: 'yes' }, pollMs: 2000 });
    const { container } = render(<App />);
    await flush();
    expect(container.querySelector('.hud-toolbar')).not.toBeNull();
    expect(panelsShown(container)).toEqual(['map', 'voice', 'friends', 'dinosaur']);
    const bodyText = (id: string) => container.querySelector(`[data-panel="${id}"]`)?.textContent ?? '';
    expect(bodyText('friends')).not.toContain("couldn't be shown");
    expect(bodyText('friends')).toContain('Kept');
    expect(bodyText('friends')).not.toContain('No id');
    expect(container.querySelectorAll('[data-panel="friends"] .friend-row')).toHaveLength(2);
    expect(container.querySelector('.teleport-toasts')?.textContent).toContain('Rex wants to teleport to you');
    expect(container.querySelectorAll('.teleport-toast')).toHaveLength(1);
    expect(bodyText('dinosaur')).not.toContain("couldn't be shown");
    expect(errors).not.toHaveBeenCalled();
    expect(bodyText('dinosaur')).toContain('Health');
    const before = b.callsOf('hud_heartbeat').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(b.callsOf('hud_heartbeat').length).toBe(before + 2);
  });
});

describe('key hints follow the current binding', () => {
  it('a rebinding shows in the toasts before the HUD was ever opened, and in the toolbar while it is open', async () => {
    const b = installBridge();
    const keybinds = { pushToTalk: '', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };
    b.answer('friends_list', { friends: [], incoming: [], outgoing: [], incomingTeleports: [{ id: 't1', requesterName: 'Rex' }], sentTeleport: null });
    const { container } = render(<App />);
    await flush();
    const toast = () => container.querySelector('.teleport-toast .toast-hint')?.textContent;
    expect(toast()).toBe('F1 to respond');
    b.answer('get_keybinds', { ...keybinds, toggleHud: 'Control+KeyH' });
    await b.fire('keybinds-changed');
    expect(toast()).toBe('Ctrl + H to respond');
    await b.fire('hud-state', { visible: true });
    expect(container.querySelector('.toolbar-hint')?.textContent).toBe('Ctrl + H or Esc to close');
    b.answer('get_keybinds', { ...keybinds, toggleHud: '' });
    await b.fire('keybinds-changed');
    expect(container.querySelector('.toolbar-hint')?.textContent).toBe('Esc to close');
  });
});

describe('Escape and the toggle binding', () => {
  it('Escape in the plain open HUD closes it', async () => {
    const { b } = await renderHud({ visible: true });
    await key({ key: 'Escape', code: 'Escape' });
    expect(closeCalls(b)).toHaveLength(1);
  });

  it('Escape while arranging the pinned layout ends arranging only; a second one closes', async () => {
    const { b, container } = await renderHud({ visible: true });
    fireEvent.click(screen.getByText('Pinned layout'));
    await flush();
    expect(container.querySelector('.hud-layer.mode-editingQuiet')).not.toBeNull();
    expect(panelsShown(container)).toEqual(['minimap', 'voice', 'friends', 'dinosaur']);
    await key({ key: 'Escape', code: 'Escape' });
    await flush();
    expect(container.querySelector('.hud-layer.mode-open')).not.toBeNull();
    expect(closeCalls(b)).toHaveLength(0);
    await key({ key: 'Escape', code: 'Escape' });
    expect(closeCalls(b)).toHaveLength(1);
  });

  it('Escape with the settings modal open closes the modal only', async () => {
    const { b, container } = await renderHud({ visible: true });
    fireEvent.click(screen.getByText('Settings'));
    await flush();
    expect(container.querySelector('.settings-modal')).not.toBeNull();
    await key({ key: 'Escape', code: 'Escape' });
    await flush();
    expect(container.querySelector('.settings-modal')).toBeNull();
    expect(closeCalls(b)).toHaveLength(0);
  });

  it('Escape with the modal open over the pinned-layout editing closes the modal only', async () => {
    const { b, container } = await renderHud({ visible: true });
    fireEvent.click(screen.getByText('Pinned layout'));
    fireEvent.click(screen.getByText('Settings'));
    await flush();
    await key({ key: 'Escape', code: 'Escape' });
    expect(container.querySelector('.settings-modal')).toBeNull();
    expect(container.querySelector('.hud-layer.mode-editingQuiet')).not.toBeNull();
    expect(closeCalls(b)).toHaveLength(0);
  });

  it.each(['Settings', 'Pinned layout'])('signed out from under %s, Escape closes the HUD at once; signed in again, the view comes back', async (view) => {
    const { b, container } = await renderHud({ visible: true });
    fireEvent.click(screen.getByText(view));
    await flush();
    b.answer('auth_status', { loggedIn: false });
    await b.fire('auth-changed');
    expect(container.querySelector('.signin-plate')).not.toBeNull();
    await key({ key: 'Escape', code: 'Escape' });
    expect(closeCalls(b)).toHaveLength(1);
    b.answer('auth_status', signedIn);
    await b.fire('auth-changed');
    expect(container.querySelector(view === 'Settings' ? '.settings-modal' : '.hud-layer.mode-editingQuiet')).not.toBeNull();
  });

  // Each Escape closes the innermost thing open: what was opened last goes first, the HUD last.
  const innermostFirst: { name: string; open: ('list' | 'modal')[]; closes: ('list' | 'modal' | 'hud')[] }[] = [
    { name: 'the friends search list', open: ['list'], closes: ['list', 'hud'] },
    { name: 'the settings modal opened while the list is open', open: ['list', 'modal'], closes: ['modal', 'list', 'hud'] },
  ];
  it.each(innermostFirst)('Escape with $name open', async ({ open, closes }) => {
    vi.useFakeTimers();
    const { b, container } = await renderHud({ visible: true });
    b.answer('friends_search', { results: [{ userId: 'u1', personaName: 'Rexy' }] });
    const shown = () => ({
      list: container.querySelector('[data-panel="friends"] .friend-results') !== null,
      modal: container.querySelector('.settings-modal') !== null,
      hud: closeCalls(b).length === 0,
    });
    for (const what of open) {
      if (what === 'list') fireEvent.change(screen.getByPlaceholderText('Add a friend by steam name…'), { target: { value: 'rex' } });
      else fireEvent.click(screen.getByText('Settings'));
      await flush();
    }
    expect(shown()).toEqual({ list: true, modal: open.includes('modal'), hud: true });
    const left = new Set<string>(open);
    for (const what of closes) {
      await key({ key: 'Escape', code: 'Escape' });
      // a search answered after its list was closed leaves it closed
      await act(async () => {
        await vi.advanceTimersByTimeAsync(400);
      });
      left.delete(what);
      expect(shown()).toEqual({ list: left.has('list'), modal: left.has('modal'), hud: what !== 'hud' });
    }
  });

  it('closing the HUD drops the modal and arranging, so it reopens plain', async () => {
    const { b, container } = await renderHud({ visible: true });
    fireEvent.click(screen.getByText('Pinned layout'));
    fireEvent.click(screen.getByText('Settings'));
    await flush();
    await b.fire('hud-state', { visible: false });
    await b.fire('hud-state', { visible: true });
    expect(container.querySelector('.settings-modal')).toBeNull();
    expect(container.querySelector('.hud-layer.mode-open')).not.toBeNull();
  });

  const toggleCases: { name: string; capture: boolean; event: KeyboardEventInit; closes: boolean }[] = [
    { name: 'F1 with capture off', capture: false, event: { key: 'F1', code: 'F1' }, closes: true },
    { name: 'auto-repeated F1', capture: false, event: { key: 'F1', code: 'F1', repeat: true }, closes: false },
    { name: 'Control+F1', capture: false, event: { key: 'F1', code: 'F1', ctrlKey: true }, closes: false },
    { name: 'F1 with capture on', capture: true, event: { key: 'F1', code: 'F1' }, closes: false },
    { name: 'a key without a code', capture: false, event: { key: 'F1', code: '' }, closes: false },
  ];
  it.each(toggleCases)('$name closes the HUD: $closes', async ({ capture, event, closes }) => {
    const b = installBridge();
    b.answer('hud_state', { visible: true }).answer('get_keybinds', {
      pushToTalk: '',
      pushToMute: '',
      toggleMic: '',
      toggleDeafen: '',
      toggleHud: 'F1',
      captureKeybinds: capture,
    });
    render(<App />);
    await flush();
    await key(event);
    expect(closeCalls(b)).toHaveLength(closes ? 1 : 0);
  });

  it('a recording keybind row takes the toggle key before the HUD does', async () => {
    const b = installBridge();
    b.answer('hud_state', { visible: true }).answer('get_keybinds', {
      pushToTalk: '',
      pushToMute: '',
      toggleMic: '',
      toggleDeafen: '',
      toggleHud: 'F1',
      captureKeybinds: false,
    });
    const { container } = render(<App />);
    await flush();
    fireEvent.click(screen.getByText('Settings'));
    await flush();
    const row = container.querySelector('[data-field="pushToTalk"] .keycap')!;
    fireEvent.click(row);
    await key({ key: 'F1', code: 'F1' });
    await flush();
    expect(closeCalls(b)).toHaveLength(0);
    expect(b.callsOf('set_keybinds').at(-1)?.args).toMatchObject({ keybinds: { pushToTalk: 'F1' } });
    // recording over, the toggle key closes the HUD again
    await key({ key: 'F1', code: 'F1' });
    expect(closeCalls(b)).toHaveLength(1);
  });
});

describe('"voice-action" routing', () => {
  const fakeVoice = () =>
    ({ toggleMute: vi.fn(async () => {}), toggleDeafen: vi.fn(async () => {}), setMicMuted: vi.fn(async () => {}) }) as unknown as VoiceApi & {
      toggleMute: ReturnType<typeof vi.fn>;
      toggleDeafen: ReturnType<typeof vi.fn>;
      setMicMuted: ReturnType<typeof vi.fn>;
    };
  it.each([
    [{ action: 'toggleMic', pressed: false }, 'toggleMute', []],
    [{ action: 'toggleMic', pressed: true }, 'toggleMute', []],
    [{ action: 'toggleDeafen', pressed: false }, 'toggleDeafen', []],
    [{ action: 'pushToTalk', pressed: true }, 'setMicMuted', [false, false]],
    [{ action: 'pushToTalk', pressed: false }, 'setMicMuted', [true, false]],
    [{ action: 'pushToMute', pressed: true }, 'setMicMuted', [true, false]],
    [{ action: 'pushToMute', pressed: false }, 'setMicMuted', [false, false]],
    [{ action: 'toggleHud', pressed: true }, null, null],
    [null, null, null],
  ])('%j calls %s', (payload, op, args) => {
    const voice = fakeVoice();
    routeVoiceAction(voice, payload);
    for (const name of ['toggleMute', 'toggleDeafen', 'setMicMuted'] as const) {
      if (name === op) expect(voice[name]).toHaveBeenCalledWith(...(args as unknown[]));
      else expect(voice[name]).not.toHaveBeenCalled();
    }
  });
});

describe('sign-in plate', () => {
  it('waits for the browser after a click, and offers the button again when the call fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { b } = await renderHud({ visible: true, auth: { loggedIn: false } });
    const held = b.hold('start_login');
    fireEvent.click(screen.getByText('Sign in with Steam'));
    await flush();
    const waiting = screen.getByText('Waiting for browser…').closest('button')!;
    expect(waiting.disabled).toBe(true);
    held.pending[0].reject('address in use');
    await flush();
    expect(screen.getByText('Sign in with Steam').closest('button')!.disabled).toBe(false);
    expect(errors).toHaveBeenCalledWith('[auth] failed to start login:', 'address in use');
    // the player is told too, in the same words, until the next try
    expect(screen.getByRole('alert').textContent).toBe('Failed to start login: address in use');
    fireEvent.click(screen.getByText('Sign in with Steam'));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    held.pending[1].reject(new Error('the browser could not be started: xdg-open exited with status 4'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Failed to start login: the browser could not be started: xdg-open exited with status 4');
  });

  it('shows a browser failure told after the call has answered, and offers the button again', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { b } = await renderHud({ visible: true, auth: { loggedIn: false } });
    fireEvent.click(screen.getByText('Sign in with Steam'));
    await flush();
    expect(screen.getByText('Waiting for browser…').closest('button')!.disabled).toBe(true);
    const failure = 'the browser could not be started: xdg-open exited with status 4';
    await act(async () => b.emit('login-failed', failure));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(`Failed to start login: ${failure}`);
    expect(screen.getByText('Sign in with Steam').closest('button')!.disabled).toBe(false);
    expect(errors).toHaveBeenCalledWith('[auth] failed to start login:', failure);
    fireEvent.click(screen.getByText('Sign in with Steam'));
    await flush();
    expect(b.callsOf('start_login')).toHaveLength(2);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('offers "Try again" when the browser does not come back, and trying again waits anew', async () => {
    vi.useFakeTimers();
    const { b } = await renderHud({ visible: true, auth: { loggedIn: false } });
    fireEvent.click(screen.getByText('Sign in with Steam'));
    await flush();
    const button = () => screen.getByRole('button', { name: /Waiting for browser…|Try again|Sign in with Steam/ }) as HTMLButtonElement;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(browserWaitMs - 1);
    });
    expect([button().textContent, button().disabled]).toEqual(['Waiting for browser…', true]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect([button().textContent, button().disabled]).toEqual(['Try again', false]);
    fireEvent.click(button());
    await flush();
    expect(b.callsOf('start_login')).toHaveLength(2);
    expect([button().textContent, button().disabled]).toEqual(['Waiting for browser…', true]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(browserWaitMs);
    });
    expect(button().textContent).toBe('Try again');
  });
});

describe('sign-in plate across closing and opening the HUD', () => {
  const button = () => screen.getByRole('button', { name: /Waiting for browser…|Try again|Sign in with Steam/ }) as HTMLButtonElement;

  it('keeps waiting, then "Try again", while the HUD is closed and opened again', async () => {
    vi.useFakeTimers();
    const { b } = await renderHud({ visible: true, auth: { loggedIn: false } });
    b.hold('start_login');
    fireEvent.click(screen.getByText('Sign in with Steam'));
    await flush();
    await b.fire('hud-state', { visible: false });
    await b.fire('hud-state', { visible: true });
    expect([button().textContent, button().disabled]).toEqual(['Waiting for browser…', true]);
    await b.fire('hud-state', { visible: false });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(browserWaitMs);
    });
    await b.fire('hud-state', { visible: true });
    expect([button().textContent, button().disabled]).toEqual(['Try again', false]);
  });

  it('shows a failure told while the HUD was closed; a completed sign-in forgets it all', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { b } = await renderHud({ visible: true, auth: { loggedIn: false } });
    fireEvent.click(screen.getByText('Sign in with Steam'));
    await flush();
    await b.fire('hud-state', { visible: false });
    await act(async () => b.emit('login-failed', 'xdg-open exited with status 4'));
    await b.fire('hud-state', { visible: true });
    expect(screen.getByRole('alert').textContent).toBe('Failed to start login: xdg-open exited with status 4');
    expect(button().disabled).toBe(false);
    // signed in, then out again: the plate starts afresh
    b.answer('auth_status', { loggedIn: true, steamId: '7656' });
    await b.fire('auth-changed', null);
    expect(document.querySelector('.signin-plate')).toBeNull();
    b.answer('auth_status', { loggedIn: false });
    await b.fire('auth-changed', null);
    expect([button().textContent, screen.queryByRole('alert')]).toEqual(['Sign in with Steam', null]);
  });
});

describe('live map source', () => {
  it('polls every second without overlapping, and an answer replaces the whole state', async () => {
    vi.useFakeTimers();
    const { liveMapStore, startLiveMap } = await import('../src/data/liveMap');
    const b = installBridge();
    const held = b.hold('map_live');
    const seen: unknown[] = [];
    const stopWatching = liveMapStore.subscribe(() => seen.push(liveMapStore.get()));
    const stop = startLiveMap();
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(held.pending).toHaveLength(1);
    await act(async () => held.pending[0].reject('boom'));
    await flush();
    expect(seen.at(-1)).toEqual({ inGame: false, markers: [], error: "The companion couldn't reach the site." });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(held.pending).toHaveLength(2);
    stop();
    // an answer the page would draw, arriving after the stop, changes nothing
    const before = liveMapStore.get();
    await act(async () => held.pending[1].resolve({ inGame: true, markers: [{ id: 1, x: 10, y: 20, self: true }], sampledAtMs: 5 }));
    await flush();
    expect(liveMapStore.get()).toBe(before);
    stopWatching();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(held.pending).toHaveLength(2);
  });
});
