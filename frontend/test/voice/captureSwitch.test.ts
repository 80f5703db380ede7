import { describe, expect, it } from 'vitest';
import { switchCapture } from '../../src/voice/captureSwitch';
import { FakeCapture } from './fakes';

describe('switching the microphone to another input', () => {
  it.each([
    { name: 'works', open: 'ok', swap: 'ok', steps: ['open usb', 'swap usb', 'stop built-in'], sending: 'usb' },
    { name: 'cannot open the new input', open: 'fails', swap: 'ok', steps: ['open usb'], sending: 'built-in' },
    { name: 'cannot swap the new capture in', open: 'ok', swap: 'fails', steps: ['open usb', 'swap usb', 'stop usb'], sending: 'built-in' },
  ])('$name: the capture sent from is live throughout', async ({ open, swap, steps, sending }) => {
    const journal: string[] = [];
    let current = new FakeCapture('built-in', journal);
    const liveWhileOpening: boolean[] = [];
    const switching = switchCapture(
      {
        current: () => current as unknown as MediaStreamTrack,
        swap: async (next) => {
          const n = next as unknown as FakeCapture;
          journal.push(`swap ${n.device}`);
          if (swap === 'fails') throw new Error('unpublished');
          current = n;
        },
      },
      async () => {
        journal.push('open usb');
        liveWhileOpening.push(current.readyState === 'live');
        if (open === 'fails') throw new Error('NotFoundError');
        return new FakeCapture('usb', journal) as unknown as MediaStreamTrack;
      },
    );
    if (open === 'ok' && swap === 'ok') await switching;
    else await expect(switching).rejects.toThrow();
    expect(journal).toEqual(steps);
    expect(liveWhileOpening).toEqual([true]);
    expect(current.device).toBe(sending);
    expect(current.readyState).toBe('live');
  });
});
