// Injected before the page's own scripts: a stand-in for the native bridge that the
// browser tests steer through `window.__fake`.
(() => {
  const listeners = new Map();
  const calls = [];
  const state = {
    visible: false,
    auth: { loggedIn: true, steamId: '76561198000000001' },
    keybinds: { pushToTalk: '', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true },
    players: circlingPlayers(6),
    zones: [
      { id: 'z1', category: 'MIGRATION', shapes: [{ type: 'circle', cx: 30, cy: 35, radius: 6 }] },
      { id: 'z2', category: 'SANCTUARY', shapes: [{ type: 'polygon', points: [{ x: 60, y: 60 }, { x: 70, y: 62 }, { x: 66, y: 72 }] }] },
    ],
    annotations: [
      { id: 'a1', type: 'LABEL', data: { x: 40, y: 30, text: 'Gateway', size: 'medium', color: '#ece2c9' } },
      { id: 'a2', type: 'PATH', data: { points: [{ x: 20, y: 20 }, { x: 35, y: 40 }], strokeWidth: 'thin', color: '#f2ca77' } },
      { id: 'a3', type: 'ICON', data: { x: 45, y: 45, icon: 'nest', size: 'medium', color: '#e6b357' } },
    ],
  };
  const now = Date.now();
  // A map layer as an SVG data address: a fill and a grid of lines.
  function mapImage(fill, line) {
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512"><rect width="512" height="512" fill="${fill}"/>` +
      Array.from({ length: 8 }, (_, i) => `<path d="M${i * 64} 0V512M0 ${i * 64}H512" stroke="${line}" stroke-width="3"/>`).join('') + '</svg>';
    return `data:image/svg+xml;base64,${btoa(svg)}`;
  }
  // Players walking slow circles; the first is the signed-in player.
  function circlingPlayers(count) {
    return (t) =>
      Array.from({ length: count }, (_, i) => {
        const a = t / 20000 + i;
        const cx = 20 + ((i * 37) % 60);
        const cy = 20 + ((i * 53) % 60);
        return {
          id: i === 0 ? 'self' : `p${i}`,
          x: cx + 3 * Math.cos(a),
          y: cy + 3 * Math.sin(a),
          yaw: ((a * 180) / Math.PI + 90) % 360,
          self: i === 0,
          online: i % 7 !== 3,
          species: ['Allosaurus', 'Carnotaurus', 'Pteranodon', 'Stegosaurus'][i % 4],
          name: i === 0 ? 'Sunscale' : `Player ${i}`,
        };
      });
  }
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
    map_live: () => ({ inGame: true, markers: state.players(performance.now()), sampledAtMs: Math.round(performance.now()) }),
    ensure_map_assets: () => ({
      ready: true,
      paths: { base: mapImage('#2c4a32', '#3b5e3f'), water: mapImage('transparent', 'rgba(58,120,184,0.7)') },
      layers: [
        { id: 'base', path: '/assets/map/base.png', alt: 'Gateway map', opacity: 1, label: 'Base map' },
        { id: 'water', path: '/assets/map/water.png', alt: 'Water', opacity: 0.8, label: 'Water' },
      ],
      failed: [],
    }),
    map_prime_zones: () => ({ nextRefreshAt: Date.now() + 300000, zones: state.zones }),
    map_annotations: () => ({ annotations: state.annotations }),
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
    circlingPlayers,
  };
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__TARN_BRIDGE__ = Promise.resolve(bridge);
})();
