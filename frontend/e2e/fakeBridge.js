// Injected before the page's own scripts: a stand-in for the native bridge that the
// browser tests steer through `window.__fake`.
(() => {
  const listeners = new Map();
  const calls = [];
  const state = {
    visible: false,
    auth: { loggedIn: true, steamId: '76561198000000001' },
    keybinds: { pushToTalk: '', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true },
  };
  const now = Date.now();
  const answers = {
    hud_state: () => ({ visible: state.visible }),
    auth_status: () => state.auth,
    hud_heartbeat: () => null,
    set_hud_visible: (a) => {
      if (state.visible !== a.visible) {
        state.visible = a.visible;
        deliver('hud-state', { visible: a.visible });
      }
      return null;
    },
    get_keybinds: () => state.keybinds,
    set_keybinds: (a) => {
      state.keybinds = a.keybinds;
      return null;
    },
    start_login: () => null,
    logout: () => null,
    check_for_update: () => ({ available: true, currentVersion: '0.2.25', version: '0.3.0', downloadUrl: 'https://downloads.example.com/tarn-0.3.0.msi', notes: 'Smoother minimap.' }),
    map_live: () => ({ inGame: true, markers: [], sampledAtMs: 1 }),
    friends_list: () => ({
      friends: [
        { id: 'f1', name: 'Ashfang', avatarUrl: '', online: true, species: 'Carnotaurus', mapHidden: false, distance: 1234.6 },
        { id: 'f2', name: 'Mossback', avatarUrl: '', online: true, species: 'Stegosaurus', mapHidden: true, distance: null },
        { id: 'f3', name: 'Quillwing', avatarUrl: '', online: false, species: 'Pteranodon', mapHidden: false, distance: null },
      ],
      incoming: [{ id: 'r1', name: 'Tidewalker', avatarUrl: '' }],
      outgoing: [],
      incomingTeleports: [{ id: 't1', requesterName: 'Ashfang' }],
      sentTeleport: null,
    }),
    friends_search: () => ({ results: [] }),
    dinosaur_live: () => ({
      status: 'live',
      nickname: 'Sunscale',
      species: 'Tyrannosaurus',
      growthStage: 'Sub-adult',
      aliveSeconds: 8100,
      lastSyncedAt: now,
      pollMs: 2000,
      vitals: { health: 82, stamina: 64, hunger: 21, thirst: 55, growth: 74 },
      primeStatus: { isEligiblePrime: true, conditions: [true, true, false, true] },
    }),
  };
  function deliver(event, payload) {
    for (const h of [...(listeners.get(event) || [])]) h(payload);
  }
  const bridge = {
    label: 'hud',
    invoke(name, args) {
      calls.push({ name, args: args === undefined ? null : args });
      const fn = answers[name];
      if (!fn) return Promise.reject(`Command ${name} not found`);
      return Promise.resolve(fn(args || {}));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    emit(event, payload) {
      deliver(event, payload);
      return Promise.resolve();
    },
    close: () => Promise.resolve(),
    openUrl: () => Promise.resolve(),
  };
  window.__fake = {
    calls,
    state,
    answers,
    fire: deliver,
    setVisible(v) {
      state.visible = v;
      deliver('hud-state', { visible: v });
    },
    count: (name) => calls.filter((c) => c.name === name).length,
  };
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__TARN_BRIDGE__ = Promise.resolve(bridge);
})();
