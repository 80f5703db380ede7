import { Bone, Map as MapIcon, MessageCircle, Radar, UserPlus, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { dinosaurStore } from '../data/dinosaur';
import { friendsStore } from '../data/friends';
import { liveMapStore } from '../data/liveMap';
import type { ReadableStore } from '../data/store';
import { voiceStore } from '../data/voice';
import { DinosaurHexRow, DinosaurPanel } from '../dinosaur/DinosaurPanel';
import { FriendsPanel, FriendsQuietRow } from '../friends/FriendsPanel';
import { LiveMapPanel, MinimapPanel } from '../map/MapPanels';
import { VoicePanel, VoiceQuietRow } from '../voice/VoicePanel';
import type { PanelId, PanelSize } from './layout';

export type SizeTable = Record<PanelSize, number>;

export interface PanelDefinition {
  id: PanelId;
  title: string;
  icon: LucideIcon;
  widths: SizeTable;
  square: boolean;
  openOnly: boolean;
  quietOnly: boolean;
  quietScale?: SizeTable;
  body: (quiet: boolean) => ReactNode;
  /** the data source the body draws: a body that failed to draw tries again when it changes */
  source: ReadableStore<unknown>;
}

export const defaultQuietScale: SizeTable = { s: 0.85, m: 1, l: 1.2 };

export const hudPanels: PanelDefinition[] = [
  {
    id: 'map',
    title: 'Live map',
    icon: MapIcon,
    widths: { s: 320, m: 440, l: 560 },
    square: true,
    openOnly: true,
    quietOnly: false,
    body: () => <LiveMapPanel />,
    source: liveMapStore,
  },
  {
    id: 'minimap',
    title: 'Minimap',
    icon: Radar,
    widths: { s: 220, m: 300, l: 380 },
    square: true,
    openOnly: false,
    quietOnly: true,
    body: () => <MinimapPanel />,
    source: liveMapStore,
  },
  {
    id: 'voice',
    title: 'Proximity voice',
    icon: MessageCircle,
    widths: { s: 260, m: 320, l: 400 },
    square: false,
    openOnly: false,
    quietOnly: false,
    body: (quiet) => (quiet ? <VoiceQuietRow /> : <VoicePanel />),
    source: voiceStore,
  },
  {
    id: 'friends',
    title: 'Friends',
    icon: UserPlus,
    widths: { s: 280, m: 340, l: 420 },
    square: false,
    openOnly: false,
    quietOnly: false,
    body: (quiet) => (quiet ? <FriendsQuietRow /> : <FriendsPanel />),
    source: friendsStore,
  },
  {
    id: 'dinosaur',
    title: 'Dinosaur',
    icon: Bone,
    widths: { s: 320, m: 380, l: 460 },
    square: false,
    openOnly: false,
    quietOnly: false,
    quietScale: { s: 0.73, m: 1, l: 1.2 },
    body: (quiet) => (quiet ? <DinosaurHexRow /> : <DinosaurPanel />),
    source: dinosaurStore,
  },
];

/** Whether a panel is drawn in a mode. */
export function panelShown(def: PanelDefinition, placement: { enabled: boolean; pinned: boolean }, mode: string): boolean {
  if (!placement.enabled) return false;
  if (mode === 'open') return !def.quietOnly;
  if (mode === 'editingQuiet') return !def.openOnly;
  return !def.openOnly && placement.pinned;
}

/** The scale of a panel in its quiet placement (square panels are never scaled). */
export function quietScaleOf(def: PanelDefinition, size: PanelSize): number {
  if (def.square) return 1;
  return (def.quietScale ?? defaultQuietScale)[size];
}
