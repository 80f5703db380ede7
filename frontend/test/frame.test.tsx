import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { defaultLayout, layoutStorageKey, quietOpacityStorageKey, type HudLayout } from '../src/layout/layout';
import { flush, installBridge } from './fakeBridge';

function sizeEverything(width: number, height: number) {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const left = parseFloat(this.parentElement?.style.left ?? '0') || 0;
    const top = parseFloat(this.parentElement?.style.top ?? '0') || 0;
    return { x: left, y: top, left, top, width, height, right: left + width, bottom: top + height, toJSON: () => ({}) } as DOMRect;
  });
}

async function renderHud(visible: boolean, stored?: unknown) {
  Object.assign(window, { innerWidth: 1920, innerHeight: 1080 });
  if (stored !== undefined) window.localStorage.setItem(layoutStorageKey, typeof stored === 'string' ? stored : JSON.stringify(stored));
  const b = installBridge();
  b.answer('hud_state', { visible });
  const view = render(<App />);
  await flush();
  const anchor = (id: string) => view.container.querySelector(`[data-panel="${id}"]`) as HTMLElement | null;
  const frame = (id: string) => anchor(id)?.firstElementChild as HTMLElement;
  const stored_ = () => JSON.parse(window.localStorage.getItem(layoutStorageKey) ?? 'null') as HudLayout | null;
  return { b, anchor, frame, stored: stored_, ...view };
}

describe('placement', () => {
  it('draws a panel stored far off-screen at the window edge and keeps the stored value', async () => {
    sizeEverything(340, 300);
    // low enough to stay clear of the dinosaur panel above it at the right edge
    const { anchor } = await renderHud(true, { friends: { x: 5000, y: 700 } });
    expect(anchor('friends')!.style.left).toBe(`${1920 - 340}px`);
    expect(anchor('friends')!.style.top).toBe('700px');
    expect(JSON.parse(window.localStorage.getItem(layoutStorageKey)!).friends.x).toBe(5000);
  });

  it('quiet panels: scaled by their table, square ones sized by width, pinned opacity except the minimap', async () => {
    window.localStorage.setItem(quietOpacityStorageKey, '0.05');
    const { frame } = await renderHud(false, { friends: { pinned: true, quiet: { size: 's' } }, voice: { quiet: { size: 'm' } } });
    expect(frame('dinosaur').style.transform).toBe('scale(0.73)');
    expect(frame('friends').style.transform).toBe('scale(0.85)');
    expect(frame('voice').style.transform).toBe('');
    expect(frame('minimap').style.width).toBe('220px');
    expect(frame('minimap').style.transform).toBe('');
    expect(frame('minimap').style.opacity).toBe('');
    expect(frame('dinosaur').style.opacity).toBe('0.2');
    expect(frame('dinosaur').querySelector('.hud-panel-head')).toBeNull();
  });

  it('the open size chip wraps from L to S and is saved at once', async () => {
    const { frame, stored } = await renderHud(true);
    const chip = frame('map').querySelector('[title="Cycle size"]') as HTMLButtonElement;
    expect(chip.textContent).toBe('L');
    fireEvent.click(chip);
    await flush();
    expect(stored()!.map.size).toBe('s');
    expect(frame('map').style.width).toBe('320px');
  });
});

describe('pinned-layout editing', () => {
  it('Shrink and Grow stop at the ends; the pin flips; an unpinned panel stays until editing ends', async () => {
    const { b, anchor, stored } = await renderHud(true);
    fireEvent.click(screen.getByText('Pinned layout'));
    await flush();
    const controls = (id: string) => anchor(id)!.querySelector('.quiet-controls') as HTMLElement;
    expect((controls('dinosaur').querySelector('[title="Shrink"]') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(controls('dinosaur').querySelector('[title="Grow"]')!);
    fireEvent.click(controls('dinosaur').querySelector('[title="Grow"]')!);
    await flush();
    expect(stored()!.dinosaur.quiet.size).toBe('l');
    expect(stored()!.dinosaur.size).toBe('s');
    expect((controls('dinosaur').querySelector('[title="Grow"]') as HTMLButtonElement).disabled).toBe(true);

    const pin = controls('dinosaur').querySelector('[title="Pinned — shown in the pinned layout"]')!;
    fireEvent.click(pin);
    await flush();
    expect(stored()!.dinosaur.pinned).toBe(false);
    expect(anchor('dinosaur')).not.toBeNull();
    expect(controls('dinosaur').querySelector('[title="Pin — add to the pinned layout"]')).not.toBeNull();
    await b.fire('hud-state', { visible: false });
    expect(anchor('dinosaur')).toBeNull();
    expect(anchor('minimap')).not.toBeNull();
  });

  it('controls sit below a panel near the top of the window, above it otherwise', async () => {
    const { anchor } = await renderHud(true, { voice: { quiet: { x: 100, y: 10 } }, friends: { quiet: { x: 600, y: 500 } } });
    fireEvent.click(screen.getByText('Pinned layout'));
    await flush();
    const style = (id: string) => (anchor(id)!.querySelector('.quiet-controls') as HTMLElement).style;
    expect(style('voice').top).not.toBe('');
    expect(style('voice').bottom).toBe('');
    expect(style('friends').top).toBe('');
    expect(style('friends').bottom).toBe('calc(100% + 8px)');
  });
});

describe('dragging', () => {
  const drag = async (el: Element, from: [number, number], to: [number, number]) => {
    fireEvent.pointerDown(el, { button: 0, isPrimary: true, clientX: from[0], clientY: from[1] });
    await flush();
    fireEvent.pointerMove(window, { clientX: to[0], clientY: to[1] });
    await flush();
    fireEvent.pointerUp(window, { clientX: to[0], clientY: to[1] });
    await flush();
  };

  it('moves an open panel by its title bar and stores the clamped position into the open placement', async () => {
    sizeEverything(340, 300);
    const { frame, anchor, stored } = await renderHud(true);
    const start = defaultLayout(1920, 1080).friends;
    const head = frame('friends').querySelector('.hud-panel-head')!;
    await drag(head, [start.x + 10, start.y + 5], [start.x - 200, start.y + 100]);
    expect(stored()!.friends).toMatchObject({ x: start.x - 210, y: start.y + 95, quiet: start.quiet });
    expect(anchor('friends')!.style.left).toBe(`${start.x - 210}px`);
    await drag(head, [start.x - 200, start.y + 100], [5000, 5000]);
    expect(stored()!.friends).toMatchObject({ x: 1920 - 340, y: 1080 - 300 });
  });

  it('a press on the body of an open panel, or on a button, does not drag', async () => {
    const { frame } = await renderHud(true);
    await drag(frame('friends').querySelector('.hud-panel-body')!, [1600, 500], [100, 100]);
    await drag(frame('friends').querySelector('[title="Cycle size"]')!, [1600, 460], [100, 100]);
    expect(window.localStorage.getItem(layoutStorageKey)).toBeNull();
  });

  it('while editing the pinned layout it drags anywhere on the panel into the quiet placement', async () => {
    sizeEverything(200, 100);
    const { frame, stored } = await renderHud(true);
    fireEvent.click(screen.getByText('Pinned layout'));
    await flush();
    const start = defaultLayout(1920, 1080).voice;
    await drag(frame('voice'), [start.x + 1, start.y + 1], [401, 301]);
    expect(stored()!.voice.quiet).toMatchObject({ x: 400, y: 300 });
    expect(stored()!.voice.x).toBe(start.x);
  });
});

describe('toolbar', () => {
  it('hides and shows panels (never the minimap) and resets the layout', async () => {
    const { container, anchor, stored } = await renderHud(true);
    const titles = [...container.querySelectorAll('.hud-toolbar button')].map((x) => x.getAttribute('title'));
    expect(titles.slice(0, 4)).toEqual(['Hide Live map', 'Hide Proximity voice', 'Hide Friends', 'Hide Dinosaur']);
    fireEvent.click(screen.getByTitle('Hide Friends'));
    await flush();
    expect(anchor('friends')).toBeNull();
    expect(stored()!.friends.enabled).toBe(false);
    expect(screen.getByTitle('Show Friends')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Put every panel back where it started'));
    await flush();
    expect(stored()).toEqual(defaultLayout(1920, 1080));
    expect(anchor('friends')).not.toBeNull();
  });
});
