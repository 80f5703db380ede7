// The friends list: one `friends_list` at once and every 2500 ms while the HUD page runs, plus a
// refresh after every action. Views read it with `useFriends(selector)`.
import {
  friendsList,
  friendsRemove,
  friendsRequest,
  friendsRespond,
  teleportRequest,
  teleportRespond,
  teleportWithdraw,
} from '../commands';
import { errorText, list } from '../text';
import type { Friend, FriendRequest, FriendsList, IncomingTeleport, SentTeleport, UserSearchResult } from '../types';
import { createStore, useStore, type Equality } from './store';

export const friendsPollMs = 2500;

export const emptyFriends: FriendsList = {
  friends: [],
  incoming: [],
  outgoing: [],
  incomingTeleports: [],
  sentTeleport: null,
};

export interface FriendsApi extends FriendsList {
  loading: boolean;
  error: string | null;
  actionError: string | null;
  clearActionError: () => void;
  addFriend: (userId: string) => Promise<void>;
  respondToFriendRequest: (id: string, accept: boolean) => Promise<void>;
  removeFriend: (id: string) => Promise<void>;
  requestTeleport: (id: string) => Promise<void>;
  respondToTeleport: (id: string, accept: boolean) => Promise<void>;
  withdrawTeleport: (id: string) => Promise<void>;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const isId = (v: unknown) => (typeof v === 'string' && v !== '') || (typeof v === 'number' && Number.isFinite(v));

/** The entries of a service list that are records with an id; anything else is dropped. */
function entries<T>(value: unknown, idKey = 'id'): T[] {
  return list<unknown>(value).filter((e) => isRecord(e) && isId(e[idKey])) as T[];
}

/**
 * Keeps the four lists lists of well-formed entries and `sentTeleport` a record or null, whatever
 * the service sent, so one odd answer or entry cannot break a view.
 */
export function normalizeFriends(answer: unknown): FriendsList {
  const a = isRecord(answer) ? answer : {};
  const sent = a.sentTeleport;
  return {
    friends: entries<Friend>(a.friends),
    incoming: entries<FriendRequest>(a.incoming),
    outgoing: entries<FriendRequest>(a.outgoing),
    incomingTeleports: entries<IncomingTeleport>(a.incomingTeleports),
    sentTeleport: isRecord(sent) && isId(sent.id) ? (sent as unknown as SentTeleport) : null,
  };
}

/** The entries of a search answer that are records with a user id. */
export function searchResults(answer: unknown): UserSearchResult[] {
  return entries<UserSearchResult>(isRecord(answer) ? answer.results : undefined, 'userId');
}

/** What the native side's rejection starts with when the request never reached the service. */
const notReached = 'request failed:';
/** The player's words for a service that cannot be reached, as a poll (retried) and an action says it. */
export const unreachableText = "Can't reach the Tarn service — retrying";
export const unreachableActionText = "Can't reach the Tarn service.";

/** Whether a native error text says that the request never reached the service. */
export const notReachedText = (text: unknown): boolean => typeof text === 'string' && text.startsWith(notReached);

/**
 * A rejection as the player reads it: a service that could not be reached is named as such, not
 * by the HTTP client's own description; every other text as it is.
 */
function friendsErrorText(reason: unknown, whenUnreachable: string): string {
  const text = errorText(reason);
  return notReachedText(text) ? whenUnreachable : text;
}

/**
 * The service cannot be reached: the last friends poll (which runs all the time the HUD page
 * does) never reached it. Panels whose own data cannot tell this read it here.
 */
export const serviceUnreachable = (f: FriendsApi): boolean => f.error === unreachableText;

// The running source: its liveness, so answers after the HUD page stops change nothing.
let running = false;

const act = async (run: () => Promise<void>): Promise<void> => {
  try {
    await run();
    if (running) friendsStore.set((f) => ({ ...f, actionError: null }));
  } catch (reason) {
    if (running) friendsStore.set((f) => ({ ...f, actionError: friendsErrorText(reason, unreachableActionText) }));
  }
  if (running) refreshFriends();
};

const actions = {
  clearActionError: () => friendsStore.set((f) => ({ ...f, actionError: null })),
  addFriend: (userId: string) => act(() => friendsRequest(userId)),
  respondToFriendRequest: (id: string, accept: boolean) => act(() => friendsRespond(id, accept)),
  removeFriend: (id: string) => act(() => friendsRemove(id)),
  requestTeleport: (id: string) => act(() => teleportRequest(id)),
  respondToTeleport: (id: string, accept: boolean) => act(() => teleportRespond(id, accept)),
  withdrawTeleport: (id: string) => act(() => teleportWithdraw(id)),
};

const initialFriends: FriendsApi = { ...emptyFriends, loading: true, error: null, actionError: null, ...actions };

export const friendsStore = createStore<FriendsApi>(initialFriends);

// Calls overlap (the schedule does not wait, and actions refresh besides it): each call is
// numbered and only an answer newer than the last one applied counts.
let issued = 0;
let applied = 0;

function applyNewest(mine: number, change: (f: FriendsApi) => FriendsApi): void {
  if (!running || mine <= applied) return;
  applied = mine;
  friendsStore.set(change);
}

/** One `friends_list` outside the schedule; its answer is applied as a poll's. */
export function refreshFriends(): void {
  const mine = ++issued;
  friendsList().then(
    (answer) => applyNewest(mine, (f) => ({ ...f, ...normalizeFriends(answer), error: null, loading: false })),
    (reason) => applyNewest(mine, (f) => ({ ...f, error: friendsErrorText(reason, unreachableText), loading: false })),
  );
}

/** Starts polling for the life of the HUD page; returns the stop operation. */
export function startFriends(): () => void {
  running = true;
  applied = issued;
  friendsStore.set(initialFriends);
  refreshFriends();
  const timer = setInterval(refreshFriends, friendsPollMs);
  return () => {
    running = false;
    clearInterval(timer);
  };
}

/** The slice of the friends source a view draws. */
export function useFriends<S>(selector: (friends: FriendsApi) => S, isEqual?: Equality<S>): S {
  return useStore(friendsStore, selector, isEqual);
}
