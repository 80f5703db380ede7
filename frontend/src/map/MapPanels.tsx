// The map panels' places in the layout; the map views arrive with the map sources.
export function LiveMapPanel() {
  return (
    <div className="map-placeholder">
      <span className="hud-note">Live map isn't available in this build yet.</span>
    </div>
  );
}

export function MinimapPanel({ quiet }: { quiet: boolean }) {
  return (
    <div className={quiet ? 'map-placeholder minimap quiet' : 'map-placeholder minimap'}>
      <span className="hud-note">Minimap</span>
    </div>
  );
}
