import { act, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { flush, installBridge } from './fakeBridge';

const curlText = "request failed: Failed to connect to 127.0.0.1 port 8443 after 0 ms: Couldn't connect to server";
const unreachable = "Can't reach the Tarn service — retrying";

const panelText = (c: HTMLElement, id: string) => c.querySelector(`[data-panel="${id}"]`)?.textContent ?? '';

describe('the service cannot be reached', () => {
  it('the panels that need it say so once, not the HTTP client\'s text nor "get in game"; an answer brings them back', async () => {
    vi.useFakeTimers();
    const b = installBridge();
    b.answer('hud_state', { visible: true }).reject('friends_list', curlText);
    // the native side answers its placeholders for these when the request fails
    const { container } = render(<App />);
    await flush();
    const friends = panelText(container, 'friends');
    const dinosaur = panelText(container, 'dinosaur');
    const voice = panelText(container, 'voice');
    expect(friends).toContain(unreachable);
    expect(friends).not.toContain('Failed to connect');
    expect(dinosaur).toContain(unreachable);
    expect(dinosaur).not.toContain('get in game');
    expect(voice).toContain(unreachable);
    expect(voice).not.toContain('join the server');
    for (const text of [friends, dinosaur, voice]) expect(text.split(unreachable)).toHaveLength(2);

    // a failure of another kind is the service's own answer: its text, and the game-waiting notes
    b.reject('friends_list', 'HTTP 500 Internal Server Error');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    expect(panelText(container, 'friends')).toContain('HTTP 500 Internal Server Error');
    expect(panelText(container, 'dinosaur')).toContain('Nothing tracked yet — get in game to start reading vitals.');
    expect(panelText(container, 'voice')).toContain('Waiting for the game — join the server to connect');

    b.reject('friends_list', curlText);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    expect(panelText(container, 'dinosaur')).toContain(unreachable);
    b.answer('friends_list', { friends: [], incoming: [], outgoing: [], incomingTeleports: [], sentTeleport: null });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    for (const id of ['friends', 'dinosaur', 'voice']) expect(panelText(container, id)).not.toContain(unreachable);
  });

  it('the live map says so in the same words while its answers cannot reach the service; an answer takes it away', async () => {
    vi.useFakeTimers();
    const b = installBridge();
    const placeholder = (error: string) => ({ error, inGame: false, markers: [] });
    b.answer('hud_state', { visible: true }).answer('map_live', placeholder(curlText));
    b.reject('ensure_map_assets', 'map asset server not running');
    const { container } = render(<App />);
    await flush();
    const map = panelText(container, 'map');
    expect(map.split(unreachable)).toHaveLength(2);
    expect(map).not.toContain('Failed to connect');

    // the service answers, but with a failure of its own: not a service out of reach
    b.answer('map_live', placeholder('HTTP 500 Internal Server Error'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(panelText(container, 'map')).not.toContain(unreachable);
    b.answer('map_live', placeholder(curlText));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(panelText(container, 'map')).toContain(unreachable);
    b.answer('map_live', { inGame: true, markers: [], sampledAtMs: 5 });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(panelText(container, 'map')).not.toContain(unreachable);
  });

  it('a failed action for want of the service says so in its banner', async () => {
    const { friendsStore } = await import('../src/data/friends');
    const b = installBridge();
    b.answer('hud_state', { visible: true }).reject('friends_remove', curlText);
    b.answer('friends_list', {
      friends: [{ id: 'f1', name: 'Ashfang', avatarUrl: '', online: false, species: '', mapHidden: false, distance: null }],
      incoming: [],
      outgoing: [],
      incomingTeleports: [],
      sentTeleport: null,
    });
    const { container } = render(<App />);
    await flush();
    await act(async () => friendsStore.get().removeFriend('f1'));
    await flush();
    expect(panelText(container, 'friends')).toContain("Can't reach the Tarn service");
    expect(panelText(container, 'friends')).not.toContain('Failed to connect');
  });
});
