// Thin wrappers over the native commands. None of them catches: each caller decides
// what a rejection means.
import { invokeCommand } from './bridge';
import type {
  AuthStatus,
  DinosaurLive,
  FriendsList,
  FriendsSearchAnswer,
  HudStatePayload,
  Keybinds,
  LiveMap,
  MapAnnotation,
  MapAssetsStatus,
  PrimeZonesAnswer,
  UpdateInfo,
  VoiceDebugEntry,
  VoicePositions,
  VoiceToken,
} from './types';

export { openUrl } from './bridge';

type Obj = Record<string, unknown> | null | undefined;

export const voiceToken = () => invokeCommand<VoiceToken>('voice_token');
export const voicePositions = () => invokeCommand<VoicePositions>('voice_positions');
export const voiceDebug = async (): Promise<{ participants: VoiceDebugEntry[] }> => {
  const r = await invokeCommand<Obj>('voice_debug');
  return { participants: (r?.participants as VoiceDebugEntry[] | null | undefined) ?? [] };
};
export const checkForUpdate = () => invokeCommand<UpdateInfo>('check_for_update');
export const authStatus = () => invokeCommand<AuthStatus>('auth_status');
export const startLogin = async (): Promise<void> => {
  await invokeCommand('start_login');
};
export const requestLogout = async (): Promise<void> => {
  await invokeCommand('logout');
};
export const openDebugWindow = async (): Promise<void> => {
  await invokeCommand('open_debug_window');
};
export const getKeybinds = () => invokeCommand<Keybinds>('get_keybinds');
export const setKeybinds = async (keybinds: Keybinds): Promise<void> => {
  await invokeCommand('set_keybinds', { keybinds });
};
export const hudState = async (): Promise<boolean> => (await invokeCommand<HudStatePayload>('hud_state')).visible;
export const setHudVisible = async (visible: boolean): Promise<void> => {
  await invokeCommand('set_hud_visible', { visible });
};
export const mapLive = () => invokeCommand<LiveMap>('map_live');
export const mapPrimeZones = async (): Promise<PrimeZonesAnswer> => {
  const r = await invokeCommand<Obj>('map_prime_zones');
  return {
    zones: (r?.zones as PrimeZonesAnswer['zones'] | null | undefined) ?? [],
    nextRefreshAt: r?.nextRefreshAt as number | undefined,
  };
};
export const mapAnnotations = async (): Promise<MapAnnotation[]> => {
  const r = await invokeCommand<Obj>('map_annotations');
  return (r?.annotations as MapAnnotation[] | null | undefined) ?? [];
};
export const ensureMapAssets = () => invokeCommand<MapAssetsStatus>('ensure_map_assets');
/** what the map cache holds now, answered without waiting for a synchronisation */
export const cachedMapAssets = () => invokeCommand<MapAssetsStatus>('cached_map_assets');
export const friendsList = () => invokeCommand<FriendsList>('friends_list');
export const friendsSearch = (q: string) => invokeCommand<FriendsSearchAnswer>('friends_search', { q: q.trim() });
export const friendsRequest = async (targetUserId: string): Promise<void> => {
  await invokeCommand('friends_request', { targetUserId });
};
export const friendsRespond = async (requestId: string, accept: boolean): Promise<void> => {
  await invokeCommand('friends_respond', { requestId, accept });
};
export const friendsRemove = async (friendUserId: string): Promise<void> => {
  await invokeCommand('friends_remove', { friendUserId });
};
export const teleportRequest = async (targetUserId: string): Promise<void> => {
  await invokeCommand('teleport_request', { targetUserId });
};
export const teleportRespond = async (requestId: string, accept: boolean): Promise<void> => {
  await invokeCommand('teleport_respond', { requestId, accept });
};
export const teleportWithdraw = async (requestId: string): Promise<void> => {
  await invokeCommand('teleport_withdraw', { requestId });
};
export const dinosaurLive = () => invokeCommand<DinosaurLive>('dinosaur_live');

/** The heartbeat that keeps the native watchdog from closing the interactive HUD. */
export const hudHeartbeat = () => invokeCommand('hud_heartbeat');
