import { describe, expect, it } from 'vitest';
import * as bridge from '../src/bridge';
import * as commands from '../src/commands';
import { installBridge } from './fakeBridge';

type Case = {
  wrapper: keyof typeof commands;
  params: unknown[];
  command: string;
  args: Record<string, unknown> | undefined;
  answer: unknown;
  expected: unknown;
};

const kb = { pushToTalk: 'Mouse4', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };

const cases: Case[] = [
  { wrapper: 'voiceToken', params: [], command: 'voice_token', args: undefined, answer: { connected: false }, expected: { connected: false } },
  { wrapper: 'voicePositions', params: [], command: 'voice_positions', args: undefined, answer: { connected: true, peers: [] }, expected: { connected: true, peers: [] } },
  { wrapper: 'voiceDebug', params: [], command: 'voice_debug', args: undefined, answer: { connected: false }, expected: { participants: [] } },
  { wrapper: 'voiceDebug', params: [], command: 'voice_debug', args: undefined, answer: { participants: null }, expected: { participants: [] } },
  { wrapper: 'voiceDebug', params: [], command: 'voice_debug', args: undefined, answer: { participants: [{ identity: 'a' }], extra: 1 }, expected: { participants: [{ identity: 'a' }] } },
  { wrapper: 'checkForUpdate', params: [], command: 'check_for_update', args: undefined, answer: { available: true, currentVersion: '0.2.25' }, expected: { available: true, currentVersion: '0.2.25' } },
  { wrapper: 'authStatus', params: [], command: 'auth_status', args: undefined, answer: { loggedIn: false }, expected: { loggedIn: false } },
  { wrapper: 'startLogin', params: [], command: 'start_login', args: undefined, answer: 'ignored', expected: undefined },
  { wrapper: 'requestLogout', params: [], command: 'logout', args: undefined, answer: null, expected: undefined },
  { wrapper: 'openDebugWindow', params: [], command: 'open_debug_window', args: undefined, answer: null, expected: undefined },
  { wrapper: 'getKeybinds', params: [], command: 'get_keybinds', args: undefined, answer: kb, expected: kb },
  { wrapper: 'setKeybinds', params: [kb], command: 'set_keybinds', args: { keybinds: kb }, answer: null, expected: undefined },
  { wrapper: 'hudState', params: [], command: 'hud_state', args: undefined, answer: { visible: true }, expected: true },
  { wrapper: 'setHudVisible', params: [false], command: 'set_hud_visible', args: { visible: false }, answer: null, expected: undefined },
  { wrapper: 'hudHeartbeat', params: [], command: 'hud_heartbeat', args: undefined, answer: null, expected: null },
  { wrapper: 'mapLive', params: [], command: 'map_live', args: undefined, answer: { markers: [], sampledAtMs: 5 }, expected: { markers: [], sampledAtMs: 5 } },
  { wrapper: 'mapPrimeZones', params: [], command: 'map_prime_zones', args: undefined, answer: {}, expected: { zones: [], nextRefreshAt: undefined } },
  { wrapper: 'mapPrimeZones', params: [], command: 'map_prime_zones', args: undefined, answer: { zones: [{ id: 1 }], nextRefreshAt: 99, other: true }, expected: { zones: [{ id: 1 }], nextRefreshAt: 99 } },
  { wrapper: 'mapAnnotations', params: [], command: 'map_annotations', args: undefined, answer: { annotations: [{ id: 'a' }] }, expected: [{ id: 'a' }] },
  { wrapper: 'mapAnnotations', params: [], command: 'map_annotations', args: undefined, answer: {}, expected: [] },
  { wrapper: 'ensureMapAssets', params: [], command: 'ensure_map_assets', args: undefined, answer: { ready: true }, expected: { ready: true } },
  { wrapper: 'cachedMapAssets', params: [], command: 'cached_map_assets', args: undefined, answer: { ready: true }, expected: { ready: true } },
  { wrapper: 'friendsList', params: [], command: 'friends_list', args: undefined, answer: { friends: [] }, expected: { friends: [] } },
  { wrapper: 'friendsSearch', params: ['  rex  '], command: 'friends_search', args: { q: 'rex' }, answer: { results: [] }, expected: { results: [] } },
  { wrapper: 'friendsRequest', params: ['u1'], command: 'friends_request', args: { targetUserId: 'u1' }, answer: { ok: true }, expected: undefined },
  { wrapper: 'friendsRespond', params: ['r1', false], command: 'friends_respond', args: { requestId: 'r1', accept: false }, answer: {}, expected: undefined },
  { wrapper: 'friendsRemove', params: ['u2'], command: 'friends_remove', args: { friendUserId: 'u2' }, answer: {}, expected: undefined },
  { wrapper: 'teleportRequest', params: ['u3'], command: 'teleport_request', args: { targetUserId: 'u3' }, answer: {}, expected: undefined },
  { wrapper: 'teleportRespond', params: ['t1', true], command: 'teleport_respond', args: { requestId: 't1', accept: true }, answer: {}, expected: undefined },
  { wrapper: 'teleportWithdraw', params: ['t2'], command: 'teleport_withdraw', args: { requestId: 't2' }, answer: {}, expected: undefined },
  { wrapper: 'dinosaurLive', params: [], command: 'dinosaur_live', args: undefined, answer: { status: 'live', pollMs: 5000 }, expected: { status: 'live', pollMs: 5000 } },
];

describe('command wrappers', () => {
  it.each(cases)('$wrapper calls $command and reshapes its answer', async ({ wrapper, params, command, args, answer, expected }) => {
    const b = installBridge();
    b.answer(command, answer);
    const fn = commands[wrapper] as (...a: unknown[]) => Promise<unknown>;
    await expect(fn(...params)).resolves.toEqual(expected);
    expect(b.calls).toEqual([{ name: command, args }]);
  });

  it.each(cases.filter((c, i) => cases.findIndex((d) => d.wrapper === c.wrapper) === i))(
    '$wrapper passes the rejection text on untouched',
    async ({ wrapper, params, command }) => {
      const b = installBridge();
      b.reject(command, 'not signed in');
      const fn = commands[wrapper] as (...a: unknown[]) => Promise<unknown>;
      await expect(fn(...params)).rejects.toBe('not signed in');
    },
  );

  it('openUrl hands the address to the shell', async () => {
    const b = installBridge();
    await commands.openUrl('https://example.com/dl');
    expect(b.opened).toEqual(['https://example.com/dl']);
  });
});

describe('bridge', () => {
  it('fails clearly when no native bridge is present', async () => {
    delete window.__TARN_BRIDGE__;
    await expect(bridge.invokeCommand('hud_state')).rejects.toBe('native bridge unavailable');
    await expect(bridge.listenEvent('hud-state', () => {})).rejects.toBe('native bridge unavailable');
    await expect(bridge.currentWindow()).rejects.toBe('native bridge unavailable');
    await expect(bridge.openUrl('https://x')).rejects.toBe('native bridge unavailable');
  });

  it('delivers events as records with a payload, to the emitter too, until unsubscribed', async () => {
    installBridge();
    const seen: unknown[] = [];
    const off = await bridge.listenEvent('map-setting', (e) => seen.push(e));
    await bridge.emitEvent('map-setting', { setting: 'zoom', value: 2 });
    off();
    await bridge.emitEvent('map-setting', { setting: 'zoom', value: 3 });
    expect(seen).toEqual([{ event: 'map-setting', payload: { setting: 'zoom', value: 2 } }]);
  });

  it('gives the window label and closes it', async () => {
    const b = installBridge('debug');
    const w = await bridge.currentWindow();
    expect(w.label).toBe('debug');
    await w.close();
    expect(b.closed).toBe(1);
  });
});
