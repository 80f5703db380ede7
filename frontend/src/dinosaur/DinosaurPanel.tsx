import { Crown, Heart } from 'lucide-react';
import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { useDinosaur } from '../data/dinosaur';
import { serviceUnreachable, unreachableText, useFriends } from '../data/friends';
import { list, text } from '../text';
import type { DinosaurLive, DinosaurVitals } from '../types';
import { clampVital, formatAgo, formatAlive, lowVital, msUntilAgoChanges } from './format';

type VitalKind = 'health' | 'stamina' | 'hunger' | 'thirst';

const vitalRows: { label: string; key: keyof DinosaurVitals; kind: VitalKind | null }[] = [
  { label: 'Health', key: 'health', kind: 'health' },
  { label: 'Stamina', key: 'stamina', kind: 'stamina' },
  { label: 'Hunger', key: 'hunger', kind: 'hunger' },
  { label: 'Thirst', key: 'thirst', kind: 'thirst' },
  { label: 'Growth', key: 'growth', kind: null },
];

export function VitalRow({ label, kind, value }: { label: string; kind: VitalKind | null; value: unknown }) {
  const v = clampVital(value);
  const low = v < lowVital;
  const cls = ['vital-fill', kind ? `vital-${kind}` : '', low ? 'low' : ''].filter(Boolean).join(' ');
  return (
    <div className="vital-row" data-vital={label}>
      <span className="vital-label">{label}</span>
      <span className="vital-track">
        <span className={cls} style={{ width: `${v}%` }} />
      </span>
      <span className="vital-value">{Math.round(v)}%</span>
    </div>
  );
}

export function DinoVitals({ vitals }: { vitals: DinosaurVitals }) {
  return (
    <div className="dino-vitals">
      {vitalRows.map((r) => (
        <VitalRow key={r.key} label={r.label} kind={r.kind} value={vitals[r.key]} />
      ))}
    </div>
  );
}

const whole = (d: DinosaurLive) => d;
const isLive = (d: DinosaurLive) => d.status === 'live';
const hasVitals = (d: DinosaurLive) => !!d.vitals && typeof d.vitals === 'object';

/**
 * " — last synced …", kept current on its own: the source publishes only answers that change
 * something, so an unchanged sync time would otherwise keep its first text. A new sync time
 * starts it afresh (it is the key).
 */
function SyncedAgo({ at }: { at: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setTimeout(() => setNow(Date.now()), msUntilAgoChanges(at, now) + 50);
    return () => clearTimeout(timer);
  }, [at, now]);
  return <> — last synced {formatAgo(at, now)}</>;
}

export function DinosaurPanel() {
  const d = useDinosaur(whole);
  const unreachable = useFriends(serviceUnreachable);
  // the native side answers "unknown" when the request fails: the game is not the problem then
  if (d.status === 'unknown' && unreachable) return <p className="hud-note">{unreachableText}</p>;
  if (d.status === 'no-dino') return <p className="hud-note">No dinosaur loaded yet — waiting for the game.</p>;
  if (d.status === 'unknown') return <p className="hud-note">Nothing tracked yet — get in game to start reading vitals.</p>;

  const live = isLive(d);
  const prime = live && d.primeStatus && typeof d.primeStatus === 'object' ? d.primeStatus : null;
  const nickname = text(d.nickname);
  const species = text(d.species);
  const name = nickname || species;
  const lastSynced = typeof d.lastSyncedAt === 'number' && Number.isFinite(d.lastSyncedAt) ? d.lastSyncedAt : null;

  return (
    <div className="hud-stack dino-panel">
      <div className="dino-header">
        <span className={live ? 'status-dot live' : 'status-dot'} />
        <div className="dino-names">
          <div className="dino-name" title={name}>
            {name}
          </div>
          <div className="hud-subtitle" title={`${species} — ${text(d.growthStage)}`}>
            {species} — {text(d.growthStage)}
          </div>
        </div>
        {prime?.isEligiblePrime === true && (
          <span className="hud-chip on" title="Eligible for Prime">
            <Crown size={13} />
          </span>
        )}
      </div>
      {!live && (
        <p className="hud-note">
          Offline
          {lastSynced !== null && <SyncedAgo key={lastSynced} at={lastSynced} />}
        </p>
      )}
      {hasVitals(d) && <DinoVitals vitals={d.vitals as DinosaurVitals} />}
      <p className="hud-note">Alive for {formatAlive(d.aliveSeconds)}</p>
      {prime && (
        <div className="hud-section">
          <div className="hud-subtitle">Prime conditions</div>
          <div className="prime-dots">
            {list<unknown>(prime.conditions).map((met, i) => (
              <span key={i} className={met === true ? 'prime-dot met' : 'prime-dot'} />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

export type HexLook = 'health' | 'health-low' | 'prime' | 'prime-lit';

export function DinoHex({ look, title, fill, icon }: { look: HexLook; title: string; fill: number | null; icon: ReactNode }) {
  return (
    <div className={`dino-hex ${look}`} title={title}>
      <div className="dino-hex-shape">
        <div className="dino-hex-plate">
          {fill !== null && <div className="dino-hex-fill" style={{ height: `${fill}%` } as CSSProperties} />}
          <div className="dino-hex-icon">{icon}</div>
        </div>
      </div>
    </div>
  );
}

export function DinosaurHexRow() {
  const d = useDinosaur(whole);
  if (d.status === 'no-dino' || !hasVitals(d)) return null;
  const live = isLive(d);
  const health = clampVital((d.vitals as DinosaurVitals).health);
  const prime = live && d.primeStatus?.isEligiblePrime === true;
  return (
    <div className="dino-hex-row" style={{ opacity: live ? 1 : 0.55 }}>
      <DinoHex
        look={health < lowVital ? 'health-low' : 'health'}
        title={`Health ${Math.round(health)}%`}
        fill={health}
        icon={<Heart size={28} />}
      />
      <DinoHex
        look={prime ? 'prime-lit' : 'prime'}
        title={prime ? 'Prime status reached' : 'Prime status not yet reached'}
        fill={null}
        icon={<Crown size={28} />}
      />
    </div>
  );
}
