import { Check, Navigation, Search, Trash, Users, X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { friendsSearch } from '../commands';
import { searchResults, useFriends, type FriendsApi } from '../data/friends';
import { useEscapeCloses } from '../shared/dismiss';
import { profileImageUrl } from '../shared/imageUrl';
import { maxTeleportToasts } from '../layout/TeleportToasts';
import { WarningBanner } from '../shared/WarningBanner';
import { formatDistance, text, unbelievable } from '../text';
import type { Friend, FriendRequest, UserSearchResult } from '../types';

export const friendsSearchDelayMs = 300;

/** Avatar addresses are used only over https and off this machine, and never told where the page is. */
export const safeAvatarUrl = profileImageUrl;

export function FriendAvatar({ url }: { url?: unknown }) {
  const src = safeAvatarUrl(url);
  if (!src) {
    return (
      <span className="friend-avatar empty">
        <Users size={15} />
      </span>
    );
  }
  return <img className="friend-avatar" src={src} alt="" referrerPolicy="no-referrer" draggable={false} />;
}

/** The second line of a friend's row: the species (or the state) and, when known, the distance. */
export function friendStatusParts(f: Friend): { lead: string; distance: string | null } {
  if (f.online !== true) return { lead: 'Offline', distance: null };
  const species = text(f.species);
  const shown = f.mapHidden !== true && typeof f.distance === 'number' ? formatDistance(f.distance) : null;
  const distance = shown === null ? null : shown === unbelievable ? shown : `${shown} away`;
  if (!species) return distance ? { lead: distance, distance: null } : { lead: 'In game', distance: null };
  return { lead: species, distance };
}

export function friendStatusLine(f: Friend): string {
  const { lead, distance } = friendStatusParts(f);
  return distance ? `${lead} — ${distance}` : lead;
}

/** A narrow row puts the distance on a line of its own and cuts the species, never the distance. */
function FriendStatus({ friend }: { friend: Friend }) {
  const { lead, distance } = friendStatusParts(friend);
  return (
    <div className="friend-sub">
      <span className="friend-sub-lead" title={lead}>
        {distance ? `${lead} —` : lead}
      </span>
      {distance && <span className="friend-sub-distance">{` ${distance}`}</span>}
    </div>
  );
}

const pendingIds = (f: FriendsApi) =>
  [...f.incoming, ...f.outgoing].map((r) => r?.id).filter((id) => id !== undefined && id !== null);
const whole = (f: FriendsApi) => f;
const onlineCount = (f: FriendsApi) => f.friends.filter((x) => x?.online === true).length;

function FriendSearch({ addFriend }: { addFriend: (userId: string) => Promise<void> }) {
  const pending = new Set(useFriends(pendingIds));
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<UserSearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  // the last search was answered and found no one
  const [noMatch, setNoMatch] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const seq = useRef(0);

  useEffect(
    () => () => {
      clearTimeout(timer.current);
      seq.current++;
    },
    [],
  );

  // Escape closes the list and keeps the query; the next change opens it again
  const [dismissed, setDismissed] = useState(false);

  const onChange = (value: string) => {
    setQuery(value);
    setDismissed(false);
    setNoMatch(false);
    clearTimeout(timer.current);
    const mine = ++seq.current;
    const q = value.trim();
    if (!q) {
      setResults([]);
      setSearching(false);
      return;
    }
    setSearching(true);
    timer.current = setTimeout(() => {
      friendsSearch(q).then(
        (answer) => {
          if (mine !== seq.current) return;
          const found = searchResults(answer);
          setResults(found);
          setNoMatch(found.length === 0);
          setSearching(false);
        },
        () => {
          if (mine !== seq.current) return;
          setResults([]);
          setSearching(false);
        },
      );
    }, friendsSearchDelayMs);
  };

  const choose = (r: UserSearchResult) => {
    void addFriend(r.userId);
    onChange('');
  };

  const showBox = !dismissed && query.trim() !== '' && (searching || noMatch || results.length > 0);
  useEscapeCloses(showBox, () => setDismissed(true));
  return (
    <div className="friend-search">
      <input
        className="hud-input"
        type="text"
        value={query}
        placeholder="Add a friend by steam name…"
        onChange={(e) => onChange(e.target.value)}
        spellCheck={false}
      />
      {showBox && (
        <div className="friend-results">
          {searching ? (
            <div className="hud-empty">Searching…</div>
          ) : noMatch ? (
            <div className="hud-empty">No players found.</div>
          ) : (
            results.map((r, i) => (
              <button
                key={`${text(r?.userId)}:${i}`}
                className="friend-result"
                disabled={pending.has(r?.userId)}
                onClick={() => choose(r)}
              >
                <Search size={13} />
                <span title={text(r?.personaName)}>{text(r?.personaName)}</span>
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}

/** A friend request's row: who it is, then what can be done with it. */
function RequestRow({ request, children }: { request: FriendRequest; children: ReactNode }) {
  return (
    <div className="friend-row">
      <FriendAvatar url={request?.avatarUrl} />
      <div className="friend-text">
        <div className="friend-name">
          <span className="friend-name-text" title={text(request?.name)}>
            {text(request?.name)}
          </span>
        </div>
      </div>
      {children}
    </div>
  );
}

export function FriendsPanel() {
  const friends = useFriends(whole);
  const sent = friends.sentTeleport;
  const ordered = [...friends.friends.filter((f) => f?.online === true), ...friends.friends.filter((f) => f?.online !== true)];

  return (
    <div className="hud-stack friends-panel">
      {friends.error && <WarningBanner title={friends.error}>{friends.error}</WarningBanner>}
      {friends.actionError && (
        <WarningBanner title={friends.actionError}>
          {friends.actionError}{' '}
          <button className="link-button" onClick={friends.clearActionError}>
            Dismiss
          </button>
        </WarningBanner>
      )}
      <FriendSearch addFriend={friends.addFriend} />
      {friends.incoming.length > 0 && (
        <div className="hud-section">
          <div className="hud-subtitle">Incoming requests</div>
          {friends.incoming.map((r, i) => (
            <RequestRow key={`${text(r?.id)}:${i}`} request={r}>
              <button className="icon-button small" title="Accept" onClick={() => friends.respondToFriendRequest(r.id, true)}>
                <Check size={15} />
              </button>
              <button
                className="icon-button small danger"
                title="Decline"
                onClick={() => friends.respondToFriendRequest(r.id, false)}
              >
                <X size={15} />
              </button>
            </RequestRow>
          ))}
        </div>
      )}
      {/* the teleport requests the toasts have no room for: all of them here, to be answered in one place */}
      {friends.incomingTeleports.length > maxTeleportToasts && (
        <div className="hud-section teleport-requests">
          <div className="hud-subtitle">Teleport requests</div>
          {friends.incomingTeleports.map((r, i) => (
            <RequestRow key={`${text(r?.id)}:${i}`} request={{ id: r?.id, name: r?.requesterName, avatarUrl: '' }}>
              <button className="icon-button small" title="Accept" onClick={() => friends.respondToTeleport(r.id, true)}>
                <Check size={15} />
              </button>
              <button className="icon-button small danger" title="Decline" onClick={() => friends.respondToTeleport(r.id, false)}>
                <X size={15} />
              </button>
            </RequestRow>
          ))}
        </div>
      )}
      {friends.outgoing.length > 0 && (
        <div className="hud-section">
          <div className="hud-subtitle">Sent requests</div>
          {friends.outgoing.map((r, i) => (
            <RequestRow key={`${text(r?.id)}:${i}`} request={r}>
              <span className="friend-pending">Pending</span>
            </RequestRow>
          ))}
        </div>
      )}
      <div className="hud-section">
        {ordered.length === 0 ? (
          <div className="hud-empty">No friends yet — search above to add one.</div>
        ) : (
          <div className="friend-list">
            {ordered.map((f, i) => {
              const name = text(f.name);
              const canTeleport = f.online === true && f.mapHidden !== true;
              const requested = !!sent && sent.targetId === f.id;
              return (
                <div className="friend-row" key={`${text(f.id)}:${i}`}>
                  <FriendAvatar url={f.avatarUrl} />
                  <div className="friend-text">
                    <div className="friend-name">
                      <span className={f.online === true ? 'status-dot live' : 'status-dot'} />
                      <span className="friend-name-text" title={name}>
                        {name}
                      </span>
                    </div>
                    <FriendStatus friend={f} />
                  </div>
                  {canTeleport &&
                    (requested ? (
                      <button className="link-button" onClick={() => sent && friends.withdrawTeleport(sent.id)}>
                        Requested — Cancel
                      </button>
                    ) : (
                      <button
                        className="ghost-button small"
                        title={`Teleport to ${name}`}
                        disabled={!!sent}
                        onClick={() => friends.requestTeleport(f.id)}
                      >
                        <Navigation size={12} /> Teleport
                      </button>
                    ))}
                  <button className="icon-button small" title="Remove friend" onClick={() => friends.removeFriend(f.id)}>
                    <Trash size={14} />
                  </button>
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}

export function FriendsQuietRow() {
  const n = useFriends(onlineCount);
  if (n === 0) return null;
  return (
    <div className="quiet-row">
      <span className="status-dot live" />
      {n} friend{n === 1 ? '' : 's'} in game
    </div>
  );
}
