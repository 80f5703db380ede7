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
import type { Friend, FriendRequest, FriendsList, IncomingTeleport, SentTeleport } from '../types';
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

/** Keeps the four lists lists, whatever the service sent, so one odd answer cannot break every view. */
export function normalizeFriends(answer: unknown): FriendsList {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  const sent = a.sentTeleport;
  return {
    friends: list<Friend>(a.friends),
    incoming: list<FriendRequest>(a.incoming),
    outgoing: list<FriendRequest>(a.outgoing),
    incomingTeleports: list<IncomingTeleport>(a.incomingTeleports),
    sentTeleport: sent && typeof sent === 'object' ? (sent as SentTeleport) : null,
  };
}

// The running source: its liveness, so answers after the HUD page stops change nothing.
let running = false;

const act = async (run: () => Promise<void>): Promise<void> => {
  try {
    await run();
    if (running) friendsStore.set((f) => ({ ...f, actionError: null }));
  } catch (reason) {
    if (running) friendsStore.set((f) => ({ ...f, actionError: errorText(reason) }));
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

/** One `friends_list` outside the schedule; its answer is applied as a poll's. */
export function refreshFriends(): void {
  friendsList().then(
    (answer) => {
      if (!running) return;
      friendsStore.set((f) => ({ ...f, ...normalizeFriends(answer), error: null, loading: false }));
    },
    (reason) => {
      if (!running) return;
      friendsStore.set((f) => ({ ...f, error: errorText(reason), loading: false }));
    },
  );
}

/** Starts polling for the life of the HUD page; returns the stop operation. */
export function startFriends(): () => void {
  running = true;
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
