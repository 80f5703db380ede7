// Which views render again when a data source answers: an answer equal to the last one renders
// nothing, and a change to one source renders only the views that show it.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { Profiler, type ComponentType, type ReactNode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from './fakeBridge';

const renders = new Map<string, number>();
const counted = (name: string, children: ReactNode) => (
  <Profiler id={name} onRender={() => renders.set(name, (renders.get(name) ?? 0) + 1)}>
    {children}
  </Profiler>
);
// Wraps a view in a profiler, which counts every commit of the view's subtree, including the
// ones its own store subscriptions start.
function wrap<P extends object>(name: string, View: ComponentType<P>): ComponentType<P> {
  return (props: P) => counted(name, <View {...props} />);
}

// while set, the friends panel fails to draw
const failing = vi.hoisted(() => ({ friends: false }));
vi.mock('../src/friends/FriendsPanel', async (original) => {
  const m = await original<typeof import('../src/friends/FriendsPanel')>();
  const FriendsPanel = () => {
    if (failing.friends) throw new Error('cannot draw');
    return <m.FriendsPanel />;
  };
  return { ...m, FriendsPanel: wrap('friends', FriendsPanel), FriendsQuietRow: wrap('friendsQuiet', m.FriendsQuietRow) };
});
vi.mock('../src/dinosaur/DinosaurPanel', async (original) => {
  const m = await original<typeof import('../src/dinosaur/DinosaurPanel')>();
  return { ...m, DinosaurPanel: wrap('dinosaur', m.DinosaurPanel), DinosaurHexRow: wrap('dinosaurQuiet', m.DinosaurHexRow) };
});
vi.mock('../src/voice/VoicePanel', async (original) => {
  const m = await original<typeof import('../src/voice/VoicePanel')>();
  return { ...m, VoicePanel: wrap('voice', m.VoicePanel), VoiceQuietRow: wrap('voiceQuiet', m.VoiceQuietRow) };
});
vi.mock('../src/layout/HudToolbar', async (original) => {
  const m = await original<typeof import('../src/layout/HudToolbar')>();
  return { ...m, HudToolbar: wrap('toolbar', m.HudToolbar) };
});
vi.mock('../src/settings/SettingsModal', async (original) => {
  const m = await original<typeof import('../src/settings/SettingsModal')>();
  return { ...m, SettingsModal: wrap('settings', m.SettingsModal) };
});
vi.mock('../src/layout/TeleportToasts', async (original) => {
  const m = await original<typeof import('../src/layout/TeleportToasts')>();
  return { ...m, TeleportToasts: wrap('toasts', m.TeleportToasts) };
});

const { App } = await import('../src/App');

const friendsList = (names: string[]) => ({
  friends: names.map((name, i) => ({ id: `f${i}`, name, online: true, species: 'Rex', mapHidden: false, distance: 10 })),
  incoming: [],
  outgoing: [],
  incomingTeleports: [],
  sentTeleport: null,
});
const dino = { status: 'live', nickname: 'Sunscale', species: 'Rex', growthStage: 'Adult', aliveSeconds: 60, lastSyncedAt: 1, pollMs: 2000, vitals: { health: 80, stamina: 70, hunger: 60, thirst: 50, growth: 40 } };

async function openIdleHud() {
  vi.useFakeTimers();
  const b = installBridge();
  b.answer('hud_state', { visible: true })
    .answer('friends_list', () => friendsList(['Ashfang']))
    .answer('dinosaur_live', () => ({ ...dino, vitals: { ...dino.vitals } }))
    .answer('map_live', () => ({ inGame: true, markers: [{ id: 1, x: 5, y: 6 }], error: null }));
  const view = render(<App />);
  await flush();
  fireEvent.click(screen.getByText('Settings'));
  await flush();
  await act(async () => {
    await vi.advanceTimersByTimeAsync(3000);
  });
  renders.clear();
  return { b, ...view };
}

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe('renders per data source', () => {
  it('answers equal to the last ones render nothing: 10 s of idle polls, no view renders again', async () => {
    const { b } = await openIdleHud();
    const before = b.calls.length;
    await advance(10_000);
    expect(b.callsOf('friends_list').length).toBeGreaterThanOrEqual(4);
    expect(b.calls.length - before).toBeGreaterThanOrEqual(20);
    expect(Object.fromEntries(renders)).toEqual({});
  });

  it('a friends change renders the friends views only, not the dinosaur panel, the voice panel, the toolbar or the settings', async () => {
    const { b, container } = await openIdleHud();
    b.answer('friends_list', () => friendsList(['Ashfang', 'Mossback']));
    await advance(2500);
    expect(container.querySelector('[data-panel="friends"]')!.textContent).toContain('Mossback');
    expect(renders.get('friends')).toBeGreaterThan(0);
    for (const other of ['dinosaur', 'voice', 'toolbar', 'settings']) expect(renders.get(other) ?? 0).toBe(0);
  });

  it('a dinosaur change renders the dinosaur panel only; a voice change the voice panel only', async () => {
    const { b, container } = await openIdleHud();
    b.answer('dinosaur_live', () => ({ ...dino, vitals: { ...dino.vitals, health: 20 } }));
    await advance(2000);
    expect(container.querySelector('[data-vital="Health"]')!.textContent).toContain('20%');
    expect(renders.get('dinosaur')).toBeGreaterThan(0);
    for (const other of ['friends', 'voice', 'toolbar', 'settings', 'toasts']) expect(renders.get(other) ?? 0).toBe(0);
    renders.clear();
    await b.fire('voice-action', { action: 'toggleMic', pressed: true });
    expect(container.querySelector('[data-panel="voice"]')!.textContent).toContain('Microphone muted');
    expect(renders.get('voice')).toBeGreaterThan(0);
    for (const other of ['friends', 'dinosaur', 'toolbar', 'settings', 'toasts']) expect(renders.get(other) ?? 0).toBe(0);
  });

  it('a live-map change renders none of the other panels', async () => {
    const { b } = await openIdleHud();
    b.answer('map_live', () => ({ inGame: true, markers: [{ id: 1, x: 7, y: 6 }], error: null }));
    await advance(3000);
    expect(b.callsOf('map_live').length).toBeGreaterThanOrEqual(6);
    expect(Object.fromEntries(renders)).toEqual({});
  });
});

describe('panel error boundaries', () => {
  it('a panel that failed to draw tries again when its own source changes, not on other sources', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    failing.friends = true;
    try {
      const { b, container } = await openIdleHud();
      const friends = () => container.querySelector('[data-panel="friends"]')!.textContent!;
      expect(friends()).toContain("This panel couldn't be shown.");
      expect(console.error).toHaveBeenCalledWith('[hud] panel friends failed to draw:', expect.anything(), expect.anything());
      failing.friends = false;
      b.answer('dinosaur_live', () => ({ ...dino, nickname: 'Other' }));
      await advance(2000);
      expect(friends()).toContain("This panel couldn't be shown.");
      b.answer('friends_list', () => friendsList(['Back again']));
      await advance(2500);
      expect(friends()).toContain('Back again');
    } finally {
      failing.friends = false;
    }
  });
});
