import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { friendStatusLine, safeAvatarUrl } from '../src/friends/FriendsPanel';
import { friendsPollMs, friendsStore } from '../src/data/friends';
import type { Friend, FriendsList } from '../src/types';
import { flush, installBridge } from './fakeBridge';

const empty: FriendsList = { friends: [], incoming: [], outgoing: [], incomingTeleports: [], sentTeleport: null };
const friend = (id: string, extra: Partial<Friend> = {}): Friend => ({ id, name: `Name ${id}`, online: true, species: 'Rex', mapHidden: false, distance: 100, ...extra });

async function openHud(list: unknown, setup?: (b: ReturnType<typeof installBridge>) => void) {
  const b = installBridge();
  b.answer('hud_state', { visible: true }).answer('friends_list', list);
  setup?.(b);
  const view = render(<App />);
  await flush();
  const panel = () => view.container.querySelector('[data-panel="friends"]') as HTMLElement;
  return { b, panel, ...view };
}

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe('friends polling', () => {
  it('asks at once and every 2500 ms, even while earlier calls are unanswered', async () => {
    vi.useFakeTimers();
    const b = installBridge();
    const held = b.hold('friends_list');
    render(<App />);
    await flush();
    expect(held.pending).toHaveLength(1);
    await advance(2499);
    expect(held.pending).toHaveLength(1);
    await advance(1);
    expect(held.pending).toHaveLength(2);
    await advance(2500);
    expect(held.pending).toHaveLength(3);
  });

  // Call 0 goes out at start; "poll" lets the schedule send the next one, "action" sends an
  // action's refresh; answers then settle in the order given. The newest answer wins.
  type Step = 'poll' | 'action' | [number, 'answer', string] | [number, 'reject', string];
  const orders: { name: string; steps: Step[]; shows: string[]; banner: string | null }[] = [
    { name: 'in order', steps: ['poll', [0, 'answer', 'Old'], [1, 'answer', 'New']], shows: ['New'], banner: null },
    { name: 'an older poll after a newer one', steps: ['poll', [1, 'answer', 'New'], [0, 'answer', 'Old']], shows: ['New'], banner: null },
    { name: "an older poll after an action's refresh", steps: ['action', [1, 'answer', 'New'], [0, 'answer', 'Old']], shows: ['New'], banner: null },
    { name: 'an older failure after a newer answer', steps: ['poll', [1, 'answer', 'New'], [0, 'reject', 'late boom']], shows: ['New'], banner: null },
    { name: 'an older answer after a newer failure', steps: ['poll', [1, 'reject', 'boom'], [0, 'answer', 'Old']], shows: [], banner: 'boom' },
    { name: 'a newer poll after a refresh', steps: ['action', 'poll', [1, 'answer', 'Mid'], [2, 'answer', 'New']], shows: ['New'], banner: null },
  ];
  it.each(orders)('$name', async ({ steps, shows, banner }) => {
    vi.useFakeTimers();
    const b = installBridge();
    b.answer('hud_state', { visible: true }).answer('friends_remove', null);
    const held = b.hold('friends_list');
    const { container } = render(<App />);
    await flush();
    for (const step of steps) {
      if (step === 'poll') await advance(friendsPollMs);
      else if (step === 'action') {
        await act(async () => friendsStore.get().removeFriend('x'));
        await flush();
      } else {
        const [i, how, value] = step;
        await act(async () => (how === 'answer' ? held.pending[i].resolve({ ...empty, friends: [friend(value, { name: value })] }) : held.pending[i].reject(value)));
        await flush();
      }
    }
    const panel = container.querySelector('[data-panel="friends"]')!;
    expect([...panel.querySelectorAll('.friend-name-text')].map((e) => e.textContent)).toEqual(shows);
    expect(panel.querySelector('.hud-banner')?.textContent ?? null).toBe(banner);
  });

  it('a first poll that fails shows its text over the empty list; the next good poll clears it', async () => {
    vi.useFakeTimers();
    const { b, panel } = await openHud(empty, (bb) => bb.reject('friends_list', 'not signed in'));
    expect(panel().querySelector('.hud-banner')?.textContent).toBe('not signed in');
    expect(panel().textContent).toContain('No friends yet — search above to add one.');
    b.answer('friends_list', { ...empty, friends: [friend('a')] });
    await advance(2500);
    expect(panel().querySelector('.hud-banner')).toBeNull();
    expect(panel().textContent).toContain('Name a');
  });

  it('a failed action shows in its banner until dismissed, and refreshes the list either way', async () => {
    const { b, panel } = await openHud({ ...empty, friends: [friend('a')] });
    b.reject('friends_remove', 'HTTP 500');
    const before = b.callsOf('friends_list').length;
    fireEvent.click(screen.getByTitle('Remove friend'));
    await flush();
    expect(b.callsOf('friends_remove')[0].args).toEqual({ friendUserId: 'a' });
    expect(b.callsOf('friends_list').length).toBe(before + 1);
    expect(panel().textContent).toContain('HTTP 500');
    fireEvent.click(screen.getByText('Dismiss'));
    await flush();
    expect(panel().textContent).not.toContain('HTTP 500');
    for (const odd of ['', { weird: true }]) {
      b.reject('friends_remove', odd as string);
      fireEvent.click(screen.getByTitle('Remove friend'));
      await flush();
      expect(panel().querySelector('.hud-banner')?.textContent).toContain('Something went wrong.');
      fireEvent.click(screen.getByText('Dismiss'));
      await flush();
    }
  });
});

describe('search', () => {
  it('typing and deleting within 300 ms sends nothing and shows no box', async () => {
    vi.useFakeTimers();
    const { b, panel } = await openHud(empty);
    const field = screen.getByPlaceholderText('Add a friend by steam name…');
    fireEvent.change(field, { target: { value: 'a' } });
    expect(panel().querySelector('.friend-results')?.textContent).toBe('Searching…');
    await advance(100);
    fireEvent.change(field, { target: { value: '  ' } });
    expect(panel().querySelector('.friend-results')).toBeNull();
    await advance(1000);
    expect(b.callsOf('friends_search')).toHaveLength(0);
  });

  it('searches 300 ms after the last change; a chosen result sends the request and empties the field', async () => {
    vi.useFakeTimers();
    const { b, panel } = await openHud({ ...empty, outgoing: [{ id: 'u2', name: 'Pending one' }] });
    b.answer('friends_search', { results: [{ userId: 'u1', personaName: 'Rexy' }, { userId: 'u2', personaName: 'Taken' }] });
    const field = screen.getByPlaceholderText('Add a friend by steam name…') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 're' } });
    await advance(200);
    fireEvent.change(field, { target: { value: ' rex ' } });
    await advance(299);
    expect(b.callsOf('friends_search')).toHaveLength(0);
    await advance(1);
    expect(b.callsOf('friends_search')).toEqual([{ name: 'friends_search', args: { q: 'rex' } }]);
    const buttons = [...panel().querySelectorAll<HTMLButtonElement>('.friend-result')];
    expect(buttons.map((x) => [x.textContent, x.disabled])).toEqual([
      ['Rexy', false],
      ['Taken', true],
    ]);
    fireEvent.click(buttons[0]);
    await flush();
    expect(b.callsOf('friends_request')[0].args).toEqual({ targetUserId: 'u1' });
    expect(field.value).toBe('');
    expect(panel().querySelector('.friend-results')).toBeNull();
  });

  it('a search that finds no one says so until the query changes', async () => {
    vi.useFakeTimers();
    const { b, panel } = await openHud(empty, (b) => b.answer('friends_search', { results: [] }));
    const field = screen.getByPlaceholderText('Add a friend by steam name…');
    fireEvent.change(field, { target: { value: 'zzz' } });
    await advance(300);
    expect(panel().querySelector('.friend-results')?.textContent).toBe('No players found.');
    b.answer('friends_search', { results: [{ userId: 'u1', personaName: 'Zed' }] });
    fireEvent.change(field, { target: { value: 'z' } });
    expect(panel().querySelector('.friend-results')?.textContent).toBe('Searching…');
    await advance(300);
    expect(panel().querySelector('.friend-results')?.textContent).toBe('Zed');
  });

  it('a failed search empties the box without a message', async () => {
    vi.useFakeTimers();
    const { panel } = await openHud(empty, (b) => b.reject('friends_search', 'HTTP 502'));
    fireEvent.change(screen.getByPlaceholderText('Add a friend by steam name…'), { target: { value: 'x' } });
    await advance(300);
    expect(panel().querySelector('.friend-results')).toBeNull();
    expect(panel().textContent).not.toContain('HTTP 502');
  });
});

describe('friend rows', () => {
  it.each([
    [friend('a', { distance: 1234.6 }), 'Rex — 1235m away'],
    [friend('a', { mapHidden: true, distance: 50 }), 'Rex'],
    [friend('a', { species: '', distance: null }), 'In game'],
    [friend('a', { species: undefined, distance: 3 }), '3m away'],
    [friend('a', { online: false }), 'Offline'],
    [friend('a', { distance: 25_400 }), 'Rex — 25.4km away'],
    [friend('a', { distance: 1e308 }), 'Rex — —'],
    [friend('a', { distance: Number.POSITIVE_INFINITY }), 'Rex — —'],
  ])('%j reads %j', (f, line) => expect(friendStatusLine(f)).toBe(line));

  it('online first; one own teleport request at a time; no teleport for offline or hidden friends', async () => {
    const list: FriendsList = {
      ...empty,
      friends: [friend('off', { online: false }), friend('A'), friend('B'), friend('hid', { mapHidden: true })],
      sentTeleport: { id: 't9', targetId: 'A' },
    };
    const { b, panel } = await openHud(list);
    const rows = [...panel().querySelectorAll('.friend-list .friend-row')];
    expect(rows.map((r) => r.querySelector('.friend-name')!.textContent)).toEqual(['Name A', 'Name B', 'Name hid', 'Name off']);
    expect(rows[0].textContent).toContain('Requested — Cancel');
    expect((rows[1].querySelector('[title="Teleport to Name B"]') as HTMLButtonElement).disabled).toBe(true);
    expect(rows[2].textContent).not.toContain('Teleport');
    expect(rows[3].textContent).not.toContain('Teleport');
    fireEvent.click(screen.getByText('Requested — Cancel'));
    await flush();
    expect(b.callsOf('teleport_withdraw')[0].args).toEqual({ requestId: 't9' });
  });

  it('incoming requests are answered with their id; outgoing ones show Pending', async () => {
    const { b, panel } = await openHud({ ...empty, incoming: [{ id: 'r1', name: 'Asker' }], outgoing: [{ id: 'r2', name: 'Asked' }] });
    expect(panel().textContent).toContain('Incoming requests');
    expect(panel().textContent).toContain('Sent requestsAskedPending');
    fireEvent.click(screen.getByTitle('Decline'));
    await flush();
    expect(b.callsOf('friends_respond')[0].args).toEqual({ requestId: 'r1', accept: false });
  });

  it('service text stays text and only https avatars load, without a referrer', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const { panel } = await openHud({
      ...empty,
      friends: [
        friend('a', { name: evil, avatarUrl: 'https://cdn.example/a.jpg' }),
        friend('b', { avatarUrl: 'http://cdn.example/b.jpg' }),
        friend('c', { avatarUrl: 'javascript:alert(1)' }),
      ],
    });
    expect(panel().textContent).toContain(evil);
    const imgs = [...panel().querySelectorAll('img')];
    expect(imgs.map((i) => [i.getAttribute('src'), i.getAttribute('referrerpolicy')])).toEqual([['https://cdn.example/a.jpg', 'no-referrer']]);
    expect(panel().querySelectorAll('.friend-avatar.empty')).toHaveLength(2);
    expect(['https://x.example', 'HTTPS://x.example', 'https://x', 'data:image/png;base64,', '', 7, null].map(safeAvatarUrl)).toEqual([
      'https://x.example/',
      'https://x.example/',
      null,
      null,
      null,
      null,
      null,
    ]);
  });
});

describe('quiet row and teleport toasts', () => {
  it.each([
    [2, '2 friends in game'],
    [1, '1 friend in game'],
    [0, null],
  ])('%d of five online reads %j', async (online, expected) => {
    const b = installBridge();
    const friends = [0, 1, 2, 3, 4].map((i) => friend(`f${i}`, { online: i < online }));
    b.answer('friends_list', { ...empty, friends });
    window.localStorage.setItem('hud:layout:v2', JSON.stringify({ friends: { pinned: true } }));
    const { container } = render(<App />);
    await flush();
    const row = container.querySelector('[data-panel="friends"] .quiet-row');
    expect(row?.textContent ?? null).toBe(expected);
  });

  it('toasts in the open HUD answer the request with its id', async () => {
    const { b, container } = await openHud({ ...empty, incomingTeleports: [{ id: 'tp1', requesterName: 'Rex' }] });
    expect(container.querySelector('.teleport-toasts.open')?.textContent).toContain('Rex wants to teleport to you');
    fireEvent.click(screen.getByLabelText('Accept teleport request'));
    await flush();
    expect(b.callsOf('teleport_respond')[0].args).toEqual({ requestId: 'tp1', accept: true });
  });
});
