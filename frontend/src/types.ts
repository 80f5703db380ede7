// Records the native side hands to the page. Service records pass through unchanged,
// so only the members the page reads are named here.

export interface HudStatePayload {
  visible: boolean;
}

export interface AuthStatus {
  loggedIn: boolean;
  steamId?: string | null;
}

export interface Keybinds {
  pushToTalk: string;
  pushToMute: string;
  toggleMic: string;
  toggleDeafen: string;
  toggleHud: string;
  captureKeybinds: boolean;
}

export interface UpdateInfo {
  available: boolean;
  currentVersion?: string;
  version?: string | null;
  downloadUrl?: string | null;
  notes?: string | null;
}

export interface Friend {
  id: string;
  name: string;
  avatarUrl?: string;
  online: boolean;
  species?: string;
  mapHidden?: boolean;
  distance?: number | null;
}

export interface FriendRequest {
  id: string;
  name: string;
  avatarUrl?: string;
}

export interface IncomingTeleport {
  id: string;
  requesterName: string;
}

export interface SentTeleport {
  id: string;
  targetId: string;
}

export interface FriendsList {
  friends: Friend[];
  incoming: FriendRequest[];
  outgoing: FriendRequest[];
  incomingTeleports: IncomingTeleport[];
  sentTeleport: SentTeleport | null;
}

export interface UserSearchResult {
  userId: string;
  personaName: string;
}

export interface FriendsSearchAnswer {
  results?: UserSearchResult[];
}

export interface DinosaurVitals {
  health: number;
  stamina: number;
  hunger: number;
  thirst: number;
  growth: number;
}

export interface PrimeStatus {
  isEligiblePrime: boolean;
  conditions: boolean[];
}

export interface DinosaurLive {
  status: string;
  vitals: DinosaurVitals | null;
  lastSyncedAt: number | null;
  pollMs?: number | null;
  nickname?: string;
  species?: string;
  growthStage?: string;
  aliveSeconds?: number;
  primeStatus?: PrimeStatus | null;
}

export interface VoiceToken {
  connected: boolean;
  url?: string;
  token?: string;
  canUseVoiceDebug?: boolean;
}

export type VoicePositions = Record<string, unknown> & { connected?: boolean };

export interface DebugParticipant {
  identity: string;
  name: string;
  isLocal: boolean;
  micMuted: boolean;
  deafened: boolean;
  broadcastAll: boolean;
  isSpeaking: boolean;
  connectionQuality: string;
}

/** One player of the service's voice-debug answer; the list covers players outside the room too. */
export interface VoiceDebugEntry {
  userId: string;
  x: number;
  y: number;
  audibleRadiusUnits: number;
  displayName: string;
  vcMuted: boolean;
}

/** What the HUD publishes to the voice-debug window. */
export interface VoiceDebugState {
  connected: boolean;
  participants: DebugParticipant[];
  listenToAll: boolean;
  broadcastAll: boolean;
  log: string[];
}

export interface VoiceDebugAction {
  action: string;
}

export interface MapMarker {
  id: string | number;
  x: number;
  y: number;
  yaw?: number;
  self?: boolean;
  online?: boolean;
  species?: string;
  name?: string;
  avatarUrl?: string;
}

export interface LiveMap {
  markers: MapMarker[];
  sampledAtMs?: number;
  inGame?: boolean;
  error?: string | null;
}

export interface PrimeZone {
  id: string | number;
  category: string;
  color?: string;
  shapes: unknown[];
}

export interface PrimeZonesAnswer {
  zones: PrimeZone[];
  nextRefreshAt?: number;
}

export interface MapAnnotation {
  id: string | number;
  type: string;
  categoryColor?: string;
  data: Record<string, unknown>;
}

export interface MapAssetsStatus {
  ready: boolean;
  layers?: unknown[];
  paths?: Record<string, string>;
  failed?: string[];
}

export interface VoiceActionPayload {
  action: string;
  pressed: boolean;
}
