import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import {
  collectDrawnArea,
  createDrawnAreaReporter,
  drawnRectOf,
  maxDrawnRects,
  shadowExtent,
  unionOfRects,
  type DrawnRect,
} from '../src/hud/drawnArea';
import { flush, installBridge } from './fakeBridge';

const rect = (x: number, y: number, width: number, height: number): DrawnRect => ({ x, y, width, height });

describe('the reach of an element’s shadows', () => {
  const gold = 'rgba(240, 200, 110, 0.5)';
  it.each([
    ['no shadow', 'none', 'none', { left: 0, top: 0, right: 0, bottom: 0 }],
    ['a glow below', `${gold} 0px 10px 28px 0px`, 'none', { left: 28, top: 18, right: 28, bottom: 38 }],
    ['spread and an offset to the left', 'rgb(200, 20, 30) -4px 0px 6px 2px', '', { left: 12, top: 8, right: 4, bottom: 8 }],
    [
      'an inset line beside an outer glow',
      `rgba(246, 239, 220, 0.1) 0px 1px 0px 0px inset, ${gold} 0px 14px 38px 0px`,
      'none',
      { left: 38, top: 24, right: 38, bottom: 52 },
    ],
    ['a drop-shadow filter', 'none', 'drop-shadow(rgba(224, 90, 74, 0.8) 0px 3px 6px)', { left: 6, top: 3, right: 6, bottom: 9 }],
    [
      'both, the larger reach wins per edge',
      'rgb(90, 90, 90) 0px 0px 2px 0px',
      'blur(1px) drop-shadow(rgb(255, 255, 255) 10px 0px 4px)',
      { left: 2, top: 4, right: 14, bottom: 4 },
    ],
    // Without a compositing manager a dark shadow shows black over the game: it is not drawn area.
    ['a dark box shadow', 'rgba(0, 0, 0, 0.5) 0px 10px 28px 0px', 'none', { left: 0, top: 0, right: 0, bottom: 0 }],
    ['a dark drop shadow beside a glow', `rgba(20, 18, 12, 0.9) 0px 26px 60px 0px, ${gold} 0px 0px 8px 0px`, 'drop-shadow(rgba(0, 0, 0, 0.55) 0px 3px 6px)', { left: 8, top: 8, right: 8, bottom: 8 }],
    ['a transparent glow', 'rgba(240, 200, 110, 0) 0px 0px 0px 9px', 'none', { left: 0, top: 0, right: 0, bottom: 0 }],
    ['a colour it cannot read counts', 'color(display-p3 0 0 0) 0px 0px 5px 0px', 'none', { left: 5, top: 5, right: 5, bottom: 5 }],
  ])('%s', (_name, boxShadow, filter, expected) => {
    expect(shadowExtent({ boxShadow, filter })).toEqual(expected);
  });
});

describe('the drawn rectangle of one element', () => {
  it('grows the box by its shadows and the content allowance, outwards to whole pixels', () => {
    expect(drawnRectOf(rect(10.5, 20.2, 100, 50.1), { left: 1, top: 2, right: 3, bottom: 4 }, 8)).toEqual(rect(1, 10, 121, 73));
  });

  it.each([
    ['no width', rect(5, 5, 0, 10)],
    ['no height', rect(5, 5, 10, 0)],
  ])('is none for a box with %s', (_name, box) => {
    expect(drawnRectOf(box, { left: 5, top: 5, right: 5, bottom: 5 })).toBeNull();
  });
});

describe('the union of the drawn rectangles', () => {
  it('leaves out what lies inside another rectangle and keeps the first of equal ones', () => {
    const a = rect(0, 0, 100, 100);
    const b = rect(80, 80, 50, 50);
    expect(unionOfRects([rect(10, 10, 5, 5), a, b, { ...a }, rect(90, 90, 10, 10)])).toEqual([a, b]);
  });

  it('stands one rectangle around them all in for more than the limit', () => {
    const many = Array.from({ length: maxDrawnRects + 1 }, (_, i) => rect(i * 10, i * 3, 5, 5));
    expect(unionOfRects(many)).toEqual([rect(0, 0, maxDrawnRects * 10 + 5, maxDrawnRects * 3 + 5)]);
    expect(unionOfRects(many.slice(0, maxDrawnRects))).toHaveLength(maxDrawnRects);
  });
});

describe('coalescing the reports', () => {
  function harness(measured: () => DrawnRect[], send = vi.fn<(rects: DrawnRect[]) => Promise<void>>(() => Promise.resolve())) {
    const frames: (() => void)[] = [];
    const reporter = createDrawnAreaReporter(measured, send, (run) => {
      frames.push(run);
      return () => frames.splice(frames.indexOf(run), 1);
    });
    const runFrame = async () => {
      frames.shift()?.();
      await Promise.resolve();
      await Promise.resolve();
    };
    return { reporter, frames, send, runFrame };
  }

  it('measures once per frame however often it is asked, and sends only a change', async () => {
    let now = [rect(1, 2, 3, 4)];
    const measure = vi.fn(() => now);
    const { reporter, frames, send, runFrame } = harness(measure);
    for (let i = 0; i < 5; i++) reporter.request();
    expect(frames).toHaveLength(1);
    await runFrame();
    expect(measure).toHaveBeenCalledTimes(1);
    expect(send.mock.calls).toEqual([[[rect(1, 2, 3, 4)]]]);

    reporter.request();
    await runFrame();
    expect(send).toHaveBeenCalledTimes(1);

    now = [rect(1, 2, 3, 4), rect(50, 50, 10, 10)];
    reporter.request();
    reporter.request();
    await runFrame();
    expect(send.mock.calls.at(-1)).toEqual([[rect(1, 2, 3, 4), rect(50, 50, 10, 10)]]);
    expect(send).toHaveBeenCalledTimes(2);

    reporter.request();
    reporter.stop();
    expect(frames).toHaveLength(0);
    reporter.request();
    expect(frames).toHaveLength(0);
  });

  it('sends the same area again after a refused send', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const send = vi.fn<(rects: DrawnRect[]) => Promise<void>>(() => Promise.resolve());
    send.mockImplementationOnce(() => Promise.reject('rectangle 0 of the drawn area has a negative size'));
    const { reporter, send: sent, runFrame } = harness(() => [rect(0, 0, 1, 1)], send);
    reporter.request();
    await runFrame();
    expect(error).toHaveBeenCalledWith('[hud] the drawn area was refused:', 'rectangle 0 of the drawn area has a negative size');
    reporter.request();
    await runFrame();
    expect(sent).toHaveBeenCalledTimes(2);
  });
});

// Boxes for elements that carry `data-box="x y w h"` (the test document has no layout of its own).
function layoutFromDataBoxes() {
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const [x, y, w, h] = (this.getAttribute('data-box') ?? '0 0 0 0').split(' ').map(Number);
    return { x, y, width: w, height: h, left: x, top: y, right: x + w, bottom: y + h, toJSON: () => ({}) } as DOMRect;
  });
}

describe('collecting what the passive HUD draws', () => {
  afterEach(() => document.body.replaceChildren());

  it('measures the closed layer’s panels and the closed toasts, and nothing of the open HUD', () => {
    layoutFromDataBoxes();
    document.body.innerHTML = `
      <div class="hud-layer mode-closed">
        <div class="hud-panel-anchor"><div class="hud-panel quiet panel-minimap" data-box="1678 72 220 220"><div data-box="0 0 1920 1080"></div></div></div>
        <div class="hud-panel-anchor"><div class="hud-panel quiet panel-voice" data-box="22 880 120 30" style="box-shadow: rgb(240, 200, 110) 0px 4px 10px 0px"></div></div>
        <div class="hud-panel-anchor"><div class="hud-panel quiet panel-friends" data-box="0 0 0 0"></div></div>
      </div>
      <div class="hud-layer mode-open"><div class="hud-panel plate" data-box="22 72 560 560"></div></div>
      <div class="teleport-toasts closed"><div class="teleport-toast" data-box="850 22 220 34"></div><div class="teleport-more" data-box="900 62 120 20"></div></div>
      <div class="teleport-toasts open"><div class="teleport-toast" data-box="850 80 220 34"></div><div class="teleport-more" data-box="900 120 120 20"></div></div>`;
    expect(collectDrawnArea(document)).toEqual([rect(1670, 64, 236, 236), rect(4, 866, 156, 66), rect(842, 14, 236, 50), rect(892, 54, 136, 36)]);
  });
});

describe('the HUD page’s reports', () => {
  it('tells the native side what the passive HUD draws, and nothing while the HUD is open', async () => {
    layoutFromDataBoxes();
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((run) => window.setTimeout(() => run(0), 0));
    const b = installBridge('hud');
    render(<App />);
    await flush();
    const reports = () => b.emitted.filter((e) => e.event === 'hud-drawn-area').map((e) => e.payload);
    const settle = async () => {
      await act(async () => {
        await new Promise((resolve) => setTimeout(resolve, 20));
      });
      await flush();
    };
    await settle();
    // The default pinned layout: minimap, voice and dinosaur, each with no box in this document.
    expect(document.querySelectorAll('.hud-layer.mode-closed .hud-panel').length).toBeGreaterThan(0);
    expect(reports()).toEqual([{ rects: [] }]);

    const minimap = document.querySelector('.hud-layer.mode-closed .hud-panel.panel-minimap')!;
    minimap.setAttribute('data-box', '1678 72 220 220');
    minimap.setAttribute('style', `${minimap.getAttribute('style') ?? ''};`);
    await settle();
    expect(reports().at(-1)).toEqual({ rects: [rect(1670, 64, 236, 236)] });

    const before = reports().length;
    await b.fire('hud-state', { visible: true });
    await settle();
    document.querySelector('.hud-panel')?.setAttribute('data-box', '1 1 50 50');
    await settle();
    expect(reports()).toHaveLength(before);
  });
});
