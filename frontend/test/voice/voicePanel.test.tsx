import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../../src/App';
import { VoiceClient, type VoiceState } from '../../src/voice/VoiceClient';
import { quietRowLook, voiceStatusText } from '../../src/voice/voiceStatus';
import { flush, installBridge } from '../fakeBridge';
import { fakeDeps, FakeTrack, type FakeElement, type FakeRoom } from './fakes';

// The page's voice client, joined to fake rooms instead of a LiveKit server.
const ctl = vi.hoisted(() => ({ rooms: [] as FakeRoom[], connectHangs: false }));
const rooms = ctl.rooms;
vi.mock('../../src/voice/livekitRoom', async () => {
  const { FakeRoom } = await import('./fakes');
  return {
    createLiveKitRoom: (devices: { inputDeviceId: string; outputDeviceId: string }) => {
      const room = new FakeRoom(devices, []);
      room.autoConnect = !ctl.connectHangs;
      rooms.push(room);
      return room;
    },
  };
});
vi.mock('../../src/voice/audioWiring', async () => {
  const { FakeMixer, FakeProcessor } = await import('./fakes');
  return {
    audioParts: {
      createMixer: () => new FakeMixer(),
      createSpatialUpdates: () => ({ start() {}, stop() {} }),
      createMicProcessor: (g: number, ns: boolean) => new FakeProcessor(g, ns),
    },
  };
});

// a fresh client's state: nothing stored, not connected
const base: VoiceState = new VoiceClient(fakeDeps().deps).getState();
const reconnecting = { attempt: 3, total: 5, secondsLeft: 27 };

describe('the status texts', () => {
  it.each([
    [{}, 'Waiting for the game — join the server to connect', null],
    [{ voiceAvailable: true }, 'Not connected', 'Not connected'],
    [{ voiceAvailable: true, voiceEnabled: true }, 'Connecting…', 'Not connected'],
    [{ voiceEnabled: true, reconnecting }, 'Reconnecting in 27s (3/5)', 'Reconnecting… 27s'],
    [{ connected: true, connectedCount: 3 }, 'Connected', 'Live · 3'],
    [{ connected: true, connectedCount: 2, muted: true }, 'Connected — muted', 'Muted · 2'],
    [{ connected: true, connectedCount: 2, muted: true, deafened: true }, 'Connected — deafened', 'Deafened · 2'],
    [{ connected: true, connectedCount: 2, reconnecting }, 'Reconnecting in 27s (3/5)', 'Live · 2'],
  ])('%j: status %j, pinned row %j', (patch, status, quiet) => {
    const v = { ...base, ...patch };
    expect(voiceStatusText(v)).toBe(status);
    expect(quietRowLook(v)?.text ?? null).toBe(quiet);
  });

  it('the pinned row is lit only while live, and red while a retry is pending', () => {
    expect(quietRowLook({ ...base, connected: true })).toMatchObject({ lit: true, trouble: false });
    expect(quietRowLook({ ...base, connected: true, muted: true })).toMatchObject({ lit: false });
    expect(quietRowLook({ ...base, reconnecting })).toMatchObject({ lit: false, trouble: true });
  });
});

async function openHud(token: object = { connected: true, url: 'wss://voice.test', token: 't', canUseVoiceDebug: true }) {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  rooms.length = 0;
  ctl.connectHangs = false;
  const b = installBridge();
  b.answer('hud_state', { visible: true }).answer('voice_token', token).answer('open_debug_window', null);
  b.answer('voice_positions', { connected: true, self: { x: 0, y: 0, yaw: 0 }, peers: [{ userId: 'bob', x: 5, y: 0, audibleRadiusUnits: 10 }] });
  const view = render(<App />);
  await flush();
  const panel = () => view.container.querySelector('[data-panel="voice"] .hud-panel-body') as HTMLElement;
  return { b, ...view, panel, text: () => panel().textContent ?? '' };
}

const click = async (el: Element | null) => {
  fireEvent.click(el!);
  await flush();
  await flush();
};

describe('the voice panel', () => {
  it('connects, shows the room and the controls, and the keys drive the microphone at the room', async () => {
    const { b, panel, text } = await openHud();
    expect(text()).toContain('Not connected');
    await click(screen.getByText('Connect'));
    expect(text()).toContain('Connected');
    const room = rooms[0];
    room.addRemote('bob');
    const audio = document.createElement('audio');
    room.subscribe('bob', new FakeTrack('audio', audio as unknown as FakeElement));
    await flush();
    // hidden in the page, and heard: bob is in range
    expect(audio.parentElement).toBe(document.body);
    expect(audio.volume).toBe(1);
    expect(panel().querySelector('.voice-count')?.textContent).toBe('2');

    await click(screen.getByText('Mute'));
    expect(text()).toContain('Connected — muted');
    expect(room.micEnabled).toBe(false);
    await b.fire('voice-action', { action: 'pushToTalk', pressed: true });
    await flush();
    expect(room.micEnabled).toBe(true);
    expect(text()).not.toContain('muted');
    expect(screen.getByText('Mute')).toBeTruthy();
    await b.fire('voice-action', { action: 'pushToTalk', pressed: false });
    await flush();
    expect(room.micEnabled).toBe(false);
    expect(text()).toContain('Connected — muted');

    await b.fire('voice-action', { action: 'toggleDeafen', pressed: true });
    await flush();
    expect(text()).toContain('Connected — deafened');
    expect(text()).toContain('Undeafen');

    await click(panel().querySelector('[title="Voice debug (developer only)"]'));
    expect(b.callsOf('open_debug_window')).toHaveLength(1);

    await click(screen.getByText('Disconnect'));
    expect(room.disconnected).toBe(true);
    expect(audio.parentElement).toBeNull();
    expect(text()).toContain('Connect');
  });

  it.each([
    { name: 'the reconnect countdown', hangs: false, shows: 'Reconnecting in 5s (1/5)' },
    { name: 'a join under way', hangs: true, shows: 'Connecting…' },
  ])('the player can leave voice during $name', async ({ hangs, shows }) => {
    const { b, text } = await openHud();
    ctl.connectHangs = hangs;
    // not in the game any more: the join waits for the retry schedule
    if (!hangs) b.answer('voice_token', { connected: false });
    await click(screen.getByText('Connect'));
    expect(text()).toContain(shows);
    const leave = screen.getByText('Disconnect').closest('button')!;
    expect(leave.disabled).toBe(false);
    await click(leave);
    expect(text()).not.toContain('Reconnecting');
    expect(text()).not.toContain('Connecting…');
    expect(rooms.every((r) => r.disconnected || !hangs)).toBe(true);
  });

  it('a failing voice action is logged, never left unhandled', async () => {
    const { b } = await openHud();
    await click(screen.getByText('Connect'));
    // neither the microphone nor its capture goes off: voice chat is left and the deafen fails
    rooms[0].micOutcomes = [new Error('stuck')];
    rooms[0].stopOutcomes = ['fails'];
    await b.fire('voice-action', { action: 'toggleDeafen', pressed: true });
    await flush();
    expect(console.error).toHaveBeenCalledWith('[voice] toggleDeafen failed:', expect.any(Error));
  });

  it('waits for the game with Connect disabled, and the pinned panel is empty', async () => {
    const { container, text, b } = await openHud({ connected: false });
    expect(text()).toContain('Waiting for the game — join the server to connect');
    expect(screen.getByText('Connect').closest('button')!.disabled).toBe(true);
    await b.fire('hud-state', { visible: false });
    expect(container.querySelector('[data-panel="voice"]')?.textContent ?? '').toBe('');
  });

  it('says nothing of the game before the first live map answer has come', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const b = installBridge();
    b.answer('hud_state', { visible: true }).answer('voice_token', { connected: false });
    const live = b.hold('map_live');
    const view = render(<App />);
    await flush();
    const text = () => view.container.querySelector('[data-panel="voice"] .voice-status')?.textContent ?? '';
    expect(text()).toBe('Not connected');
    // an answer that reads as the starting state still counts
    await act(async () => live.pending[0].resolve({ inGame: false, markers: [] }));
    await flush();
    expect(text()).toBe('Waiting for the game — join the server to connect');
  });

  it('offers only the update while one is available', async () => {
    const b0 = await openHud();
    b0.unmount();
    const b = installBridge();
    b.answer('hud_state', { visible: true })
      .answer('voice_token', { connected: true, url: 'wss://v', token: 't' })
      .answer('check_for_update', { available: true, version: '0.3.0', downloadUrl: 'https://tarn.example/dl' });
    render(<App />);
    await flush();
    const update = screen.getByText('Update to v0.3.0').closest('button')!;
    expect(update.title).toBe('Update to v0.3.0 before connecting — opens https://tarn.example/dl');
    expect(screen.queryByText('Connect')).toBeNull();
    fireEvent.click(update);
    await flush();
    expect(b.opened).toEqual(['https://tarn.example/dl']);
  });

  it('shows the trouble banner until dismissed, and only the note while another client is active', async () => {
    vi.useFakeTimers();
    const { text } = await openHud();
    ctl.connectHangs = true;
    fireEvent.click(screen.getByText('Connect'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(12000);
    });
    expect(text()).toContain('Connecting…');
    expect(text()).toContain('Repeated connection failures.');
    fireEvent.click(screen.getByText('Dismiss'));
    await flush();
    expect(text()).not.toContain('Repeated connection failures.');
    await act(async () => {
      rooms[0].connectResult.resolve();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(text()).toContain('Connected');
    await act(async () => rooms[0].handlers!.disconnected('duplicateIdentity'));
    await flush();
    expect(text()).toBe('Active in another client.');
  });

  it('an unmute with no usable microphone shows one line in the panel until dismissed', async () => {
    const { panel, text } = await openHud();
    await click(screen.getByText('Connect'));
    await click(screen.getByText('Mute'));
    rooms[0].micOutcomes = [new Error('NotFoundError'), new Error('NotFoundError')];
    await click(screen.getByText('Unmute'));
    const banner = panel().querySelector('[role="alert"]');
    expect(banner?.textContent).toBe("Couldn't turn on the mic.Dismiss");
    expect(text()).toContain('Connected — muted');
    await click(banner!.querySelector('button'));
    expect(panel().querySelector('[role="alert"]')).toBeNull();
  });

  it('names from the room reach the voice-debug window as text, never as markup', async () => {
    const { b } = await openHud();
    await click(screen.getByText('Connect'));
    const room = rooms[0];
    const evil = room.addRemote('x');
    evil.name = '<img src=x onerror="window.__owned=1">';
    room.handlers!.participantConnected();
    await b.fire('voice-debug-request-state');
    await flush();
    const sent = b.emitted.filter((e) => e.event === 'voice-debug-state').at(-1)!.payload;
    cleanup();
    // the debug window draws what the HUD sent
    const w = installBridge('debug');
    w.answer('voice_debug', { participants: [] });
    const view = render(<App />);
    await flush();
    await w.fire('voice-debug-state', sent);
    const names = [...view.container.querySelectorAll('.debug-name')].map((n) => n.textContent);
    expect(names).toContain('<img src=x onerror="window.__owned=1">');
    expect(view.container.querySelector('img')).toBeNull();
  });
});
