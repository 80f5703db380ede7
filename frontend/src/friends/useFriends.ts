import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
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

export function useFriends(): FriendsApi {
  const [data, setData] = useState<FriendsList>(emptyFriends);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const alive = useRef(true);

  const refresh = useCallback(() => {
    friendsList().then(
      (answer) => {
        if (!alive.current) return;
        setData(normalizeFriends(answer));
        setError(null);
        setLoading(false);
      },
      (reason) => {
        if (!alive.current) return;
        setError(errorText(reason));
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    refresh();
    const timer = setInterval(refresh, friendsPollMs);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  const act = useCallback(
    async (run: () => Promise<void>) => {
      try {
        await run();
        if (alive.current) setActionError(null);
      } catch (reason) {
        if (alive.current) setActionError(errorText(reason));
      }
      if (alive.current) refresh();
    },
    [refresh],
  );

  const clearActionError = useCallback(() => setActionError(null), []);
  const addFriend = useCallback((userId: string) => act(() => friendsRequest(userId)), [act]);
  const respondToFriendRequest = useCallback(
    (id: string, accept: boolean) => act(() => friendsRespond(id, accept)),
    [act],
  );
  const removeFriend = useCallback((id: string) => act(() => friendsRemove(id)), [act]);
  const requestTeleport = useCallback((id: string) => act(() => teleportRequest(id)), [act]);
  const respondToTeleport = useCallback((id: string, accept: boolean) => act(() => teleportRespond(id, accept)), [act]);
  const withdrawTeleport = useCallback((id: string) => act(() => teleportWithdraw(id)), [act]);

  return useMemo(
    () => ({
      ...data,
      loading,
      error,
      actionError,
      clearActionError,
      addFriend,
      respondToFriendRequest,
      removeFriend,
      requestTeleport,
      respondToTeleport,
      withdrawTeleport,
    }),
    [
      data,
      loading,
      error,
      actionError,
      clearActionError,
      addFriend,
      respondToFriendRequest,
      removeFriend,
      requestTeleport,
      respondToTeleport,
      withdrawTeleport,
    ],
  );
}
