import { act, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import type { DinosaurLive } from '../src/types';
import { flush, installBridge } from './fakeBridge';

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

const vitals = { health: 80, stamina: 60, hunger: 50, thirst: 40, growth: 100 };
const live = (extra: Partial<DinosaurLive> = {}): DinosaurLive => ({
  status: 'live',
  vitals,
  lastSyncedAt: null,
  pollMs: 2000,
  nickname: 'Fang',
  species: 'Carnotaurus',
  growthStage: 'Adult',
  aliveSeconds: 3725,
  primeStatus: { isEligiblePrime: true, conditions: [true, false, true] },
  ...extra,
});

async function show(record: unknown, visible: boolean) {
  const b = installBridge();
  b.answer('hud_state', { visible }).answer('dinosaur_live', record);
  const view = render(<App />);
  await flush();
  return { b, panel: () => view.container.querySelector('[data-panel="dinosaur"]') as HTMLElement };
}

describe('dinosaur polling', () => {
  it.each([
    ['pollMs 5000', { pollMs: 5000 }, 5000],
    ['pollMs 0', { pollMs: 0 }, 2000],
    ['no pollMs', { pollMs: undefined }, 2000],
    ['pollMs as text', { pollMs: '1' }, 2000],
    ['pollMs negative', { pollMs: -1 }, 2000],
    ['pollMs 1 (floored)', { pollMs: 1 }, 1000],
  ])('%s: the next call follows the answer after the right wait', async (_n, extra, wait) => {
    vi.useFakeTimers();
    const { b } = await show(live(extra as Partial<DinosaurLive>), false);
    expect(b.callsOf('dinosaur_live')).toHaveLength(1);
    await advance(wait - 1);
    expect(b.callsOf('dinosaur_live')).toHaveLength(1);
    await advance(1);
    expect(b.callsOf('dinosaur_live')).toHaveLength(2);
  });

  it('never overlaps calls, and a rejection reads as unknown with the next call 2 s later', async () => {
    vi.useFakeTimers();
    const b = installBridge();
    b.answer('hud_state', { visible: true });
    const held = b.hold('dinosaur_live');
    const { container } = render(<App />);
    await flush();
    await advance(60_000);
    expect(held.pending).toHaveLength(1);
    held.pending[0].reject('HTTP 500');
    await flush();
    expect(container.querySelector('[data-panel="dinosaur"]')!.textContent).toContain(
      'Nothing tracked yet — get in game to start reading vitals.',
    );
    await advance(1999);
    expect(held.pending).toHaveLength(1);
    await advance(1);
    expect(held.pending).toHaveLength(2);
  });
});

describe('open panel', () => {
  it.each([
    ['no-dino', 'No dinosaur loaded yet — waiting for the game.'],
    ['unknown', 'Nothing tracked yet — get in game to start reading vitals.'],
  ])('status %s shows only its note', async (status, note) => {
    const { panel } = await show(live({ status }), true);
    expect(panel().querySelector('.hud-panel-body')!.textContent).toBe(note);
  });

  it('live: name, stage, Prime chip, bars, alive time and the Prime dots', async () => {
    const { panel } = await show(live({ vitals: { ...vitals, health: 20, stamina: 130 } }), true);
    const t = panel().textContent!;
    expect(t).toContain('Fang');
    expect(t).toContain('Carnotaurus — Adult');
    expect(panel().querySelector('[title="Eligible for Prime"]')).not.toBeNull();
    expect(t).toContain('Alive for 1h 2m');
    const health = panel().querySelector('[data-vital="Health"]')!;
    expect(health.querySelector('.vital-fill')!.className).toContain('low');
    expect(health.textContent).toContain('20%');
    const stamina = panel().querySelector('[data-vital="Stamina"]')!;
    expect((stamina.querySelector('.vital-fill') as HTMLElement).style.width).toBe('100%');
    expect(stamina.textContent).toContain('100%');
    expect([...panel().querySelectorAll('.prime-dot')].map((d) => d.classList.contains('met'))).toEqual([true, false, true]);
    expect(panel().querySelector('.status-dot.live')).not.toBeNull();
  });

  it('offline: last synced, grey dot, and no Prime even when it is present', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_700_000_000_000);
    const { panel } = await show(live({ status: 'offline', lastSyncedAt: 1_700_000_000_000 - 90_000, nickname: '' }), true);
    const t = panel().textContent!;
    expect(t).toContain('Offline — last synced 1m ago');
    expect(panel().querySelector('.dino-name')!.textContent).toBe('Carnotaurus');
    expect(panel().querySelector('.status-dot.live')).toBeNull();
    expect(panel().querySelector('[title="Eligible for Prime"]')).toBeNull();
    expect(t).not.toContain('Prime conditions');
  });

  it('offline: "last synced" advances on its own while the answers stay the same', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    const { panel } = await show(live({ status: 'offline', lastSyncedAt: 1_700_000_000_000 - 30_000 }), true);
    const note = () => [...panel().querySelectorAll('.hud-note')].map((n) => n.textContent).find((n) => n!.startsWith('Offline'));
    expect(note()).toBe('Offline — last synced just now');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(31_000);
    });
    expect(note()).toBe('Offline — last synced 1m ago');
    for (let minute = 1; minute < 60; minute++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(60_000);
      });
    }
    expect(note()).toBe('Offline — last synced 1h ago');
  });

  it('a record without vitals keeps its header and notes without bars', async () => {
    const { panel } = await show(live({ vitals: null }), true);
    expect(panel().querySelector('.vital-row')).toBeNull();
    expect(panel().textContent).toContain('Alive for');
  });
});

describe('quiet hexagons', () => {
  const hexes = (panel: HTMLElement) => [...panel.querySelectorAll('.dino-hex')].map((h) => [h.className, h.getAttribute('title')]);

  it('live with low health and Prime reached', async () => {
    const { panel } = await show(live({ vitals: { ...vitals, health: 20 } }), false);
    expect(hexes(panel())).toEqual([
      ['dino-hex health-low', 'Health 20%'],
      ['dino-hex prime-lit', 'Prime status reached'],
    ]);
    expect((panel().querySelector('.dino-hex-row') as HTMLElement).style.opacity).toBe('1');
  });

  it('offline: dimmed and the Prime hexagon never gold', async () => {
    const { panel } = await show(live({ status: 'offline', vitals: { ...vitals, health: 130 } }), false);
    expect(hexes(panel())).toEqual([
      ['dino-hex health', 'Health 100%'],
      ['dino-hex prime', 'Prime status not yet reached'],
    ]);
    expect((panel().querySelector('.dino-hex-row') as HTMLElement).style.opacity).toBe('0.55');
  });

  it.each([
    ['no-dino', live({ status: 'no-dino' })],
    ['no vitals', live({ vitals: null })],
  ])('%s: nothing', async (_n, record) => {
    const { panel } = await show(record, false);
    expect(panel().querySelector('.dino-hex')).toBeNull();
  });
});
