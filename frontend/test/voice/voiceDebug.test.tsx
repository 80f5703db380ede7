import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../../src/App';
import { hearersLine, hearersOf, qualityColor } from '../../src/debug/hearers';
import { createStore } from '../../src/data/store';
import { startVoiceDebugPublisher, type DebugSource } from '../../src/debug/voiceDebugPublisher';
import type { DebugParticipant, VoiceDebugEntry } from '../../src/types';
import { flush, installBridge } from '../fakeBridge';

const participant = (identity: string, extra: Partial<DebugParticipant> = {}): DebugParticipant => ({
  identity,
  name: identity.toUpperCase(),
  isLocal: false,
  micMuted: false,
  deafened: false,
  broadcastAll: false,
  isSpeaking: false,
  connectionQuality: 'good',
  ...extra,
});
const entry = (userId: string, x: number, audibleRadiusUnits = 10, extra: Partial<VoiceDebugEntry> = {}): VoiceDebugEntry => ({
  userId,
  x,
  y: 0,
  audibleRadiusUnits,
  displayName: `${userId} (site)`,
  vcMuted: false,
  ...extra,
});

describe('hearers', () => {
  it.each([
    {
      name: 'a speaker hears by its own radius; the boundary counts; players outside the room are named by the service',
      participants: [participant('a'), participant('b')],
      entries: [entry('a', 0, 10), entry('b', 10, 1), entry('c', 3)],
      lines: ['Heard by: B, c (site)', 'Heard by nobody in range'],
    },
    {
      name: 'a participant the service does not list has an unknown position',
      participants: [participant('a'), participant('z')],
      entries: [entry('a', 0)],
      lines: ['Heard by nobody in range', 'Position unknown'],
    },
    {
      name: 'a broadcaster is heard by every other participant, whatever its entry',
      participants: [participant('a', { broadcastAll: true }), participant('b'), participant('c')],
      entries: [],
      lines: ['Heard by: B, C', 'Position unknown', 'Position unknown'],
    },
    {
      name: 'alone while broadcasting: nobody',
      participants: [participant('a', { broadcastAll: true })],
      entries: [entry('a', 0)],
      lines: ['Heard by nobody in range'],
    },
  ])('$name', ({ participants, entries, lines }) => {
    expect(hearersOf(participants, entries).map(hearersLine)).toEqual(lines);
  });

  it.each([
    ['excellent', 'var(--moss-400)'],
    ['good', 'var(--gold-400)'],
    ['poor', 'var(--danger)'],
    ['lost', 'var(--sand-500)'],
    ['toString', 'var(--sand-500)'],
  ])('quality %s is drawn in %s', (q, colour) => {
    expect(qualityColor(q)).toBe(colour);
  });
});

async function debugWindow() {
  vi.useFakeTimers();
  const b = installBridge('debug');
  b.answer('voice_debug', { participants: [entry('me', 0, 50), entry('bob', 100, 5, { vcMuted: true })] });
  const view = render(<App />);
  await flush();
  return { b, ...view };
}

const connectedState = {
  connected: true,
  participants: [participant('me', { isLocal: true, name: 'Me' }), participant('bob', { name: '<b>Bob</b>' })],
  listenToAll: true,
  broadcastAll: false,
  log: ['00:00:01.000 first', '00:00:02.000 second'],
};

describe('the voice-debug window', () => {
  it('without a HUD: not connected, an empty log, and no polling', async () => {
    const { b, container } = await debugWindow();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10000);
    });
    expect(container.textContent).toContain('Not connected to voice chat.');
    expect(container.textContent).toContain('Diagnostic log (0)');
    expect(container.textContent).toContain('(no log entries yet)');
    expect(b.callsOf('voice_debug')).toHaveLength(0);
    expect(b.emitted.map((e) => e.event)).toEqual(['voice-debug-request-state']);
  });

  it('shows a connected state: cards, hearers, staff mute, the log; polls positions every 2 s; toggles only ask', async () => {
    const { b, container } = await debugWindow();
    await b.fire('voice-debug-state', connectedState);
    expect(b.callsOf('voice_debug')).toHaveLength(1);
    const cards = [...container.querySelectorAll('.debug-card')];
    expect(cards.map((c) => c.querySelector('.debug-detail')!.textContent)).toEqual(['Heard by nobody in range', 'Muted by staff · Heard by nobody in range']);
    expect(cards[0].querySelector('.debug-name')!.textContent).toBe('Me (you)');
    expect(cards[1].querySelector('.debug-name')!.textContent).toBe('<b>Bob</b>');
    expect(cards[1].querySelector('[title="Muted by staff"]')).not.toBeNull();
    expect(container.querySelector('.debug-log')!.textContent).toBe('00:00:01.000 first\n00:00:02.000 second');
    expect(container.textContent).toContain('Diagnostic log (2)');
    expect(screen.getByText('Listen to all').closest('button')!.className).toContain('on');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(b.callsOf('voice_debug')).toHaveLength(3);

    fireEvent.click(screen.getByText('Broadcast to all'));
    await flush();
    expect(b.emitted.at(-1)).toEqual({ event: 'voice-debug-action', payload: { action: 'toggleBroadcastAll' } });
    expect(screen.getByText('Broadcast to all').closest('button')!.className).not.toContain('on');

    fireEvent.click(screen.getByLabelText('Close debug panel'));
    await flush();
    expect(b.closed).toBe(1);

    // back to not connected: the panel and its polling go
    await b.fire('voice-debug-state', { ...connectedState, connected: false });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6000);
    });
    expect(b.callsOf('voice_debug')).toHaveLength(3);
    expect(container.textContent).toContain('Not connected to voice chat.');
  });

  it('a failed or empty positions answer keeps the cards and shows the waiting hint', async () => {
    const { b, container } = await debugWindow();
    b.answer('voice_debug', { connected: false });
    await b.fire('voice-debug-state', connectedState);
    expect(container.textContent).toContain('Waiting for position data…');
    expect([...container.querySelectorAll('.debug-detail')].map((d) => d.textContent)).toEqual(['Position unknown', 'Position unknown']);
  });

  it('follows new log lines at the end, and holds still once scrolled up', async () => {
    const { b, container } = await debugWindow();
    await b.fire('voice-debug-state', connectedState);
    const box = container.querySelector('.debug-log') as HTMLDivElement;
    Object.defineProperty(box, 'scrollHeight', { configurable: true, get: () => 1000 });
    Object.defineProperty(box, 'clientHeight', { configurable: true, get: () => 260 });
    await b.fire('voice-debug-state', { ...connectedState, log: [...connectedState.log, 'third'] });
    expect(box.scrollTop).toBe(1000);
    box.scrollTop = 600; // 140 px above the end
    fireEvent.scroll(box);
    await b.fire('voice-debug-state', { ...connectedState, log: [...connectedState.log, 'fourth'] });
    expect(box.scrollTop).toBe(600);
    box.scrollTop = 710; // 30 px above the end
    fireEvent.scroll(box);
    await b.fire('voice-debug-state', { ...connectedState, log: ['fifth'] });
    expect(box.scrollTop).toBe(1000);
  });
});

describe('the HUD side', () => {
  function fakeVoice(patch: Partial<DebugSource> = {}): DebugSource {
    return {
      connected: false,
      debugParticipants: [],
      listenToAll: false,
      broadcastAll: false,
      getDebugLog: () => ['12:00:00.000 hello'],
      toggleListenToAll: vi.fn(),
      toggleBroadcastAll: vi.fn(),
      ...patch,
    };
  }

  it('sends at once, on request, every second, and at once on a change; carries out the toggles', async () => {
    vi.useFakeTimers();
    const b = installBridge();
    const store = createStore(fakeVoice());
    const stop = startVoiceDebugPublisher(store);
    await flush();
    const sent = () => b.emitted.filter((e) => e.event === 'voice-debug-state');
    expect(sent()).toHaveLength(1);
    expect(sent()[0].payload).toEqual({ connected: false, participants: [], listenToAll: false, broadcastAll: false, log: ['12:00:00.000 hello'] });
    await b.fire('voice-debug-request-state');
    expect(sent()).toHaveLength(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    expect(sent()).toHaveLength(4);
    // a new log line alone sends nothing
    store.set({ ...store.get(), getDebugLog: () => ['a', 'b'] });
    await flush();
    expect(sent()).toHaveLength(4);
    store.set({ ...store.get(), connected: true });
    await flush();
    expect(sent()).toHaveLength(5);
    expect(sent()[4].payload).toMatchObject({ connected: true, log: ['a', 'b'] });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(999);
    });
    expect(sent()).toHaveLength(5);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(sent()).toHaveLength(6);

    const voice = store.get();
    await b.fire('voice-debug-action', { action: 'toggleListenToAll' });
    await b.fire('voice-debug-action', { action: 'constructor' });
    await b.fire('voice-debug-action', null);
    expect(voice.toggleListenToAll).toHaveBeenCalledTimes(1);
    expect(voice.toggleBroadcastAll).not.toHaveBeenCalled();
    stop();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(sent()).toHaveLength(6);
    expect(b.listenerCount('voice-debug-action')).toBe(0);
  });
});
