// The viewport's gestures: when a drag counts as a pan, and when a zoom is reported.
import { act, fireEvent, render } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { MapViewport, type MapViewportProps, type ViewportApi } from '../src/map/MapViewport';

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(400);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
});

function mount(props: Partial<MapViewportProps> = {}) {
  const onUserPan = vi.fn();
  const onZoomSettle = vi.fn();
  const api: { current: ViewportApi | null } = { current: null };
  const view = render(
    <MapViewport layerDefinitions={[]} layerSrcs={{}} layerVisibility={{}} onUserPan={onUserPan} onZoomSettle={onZoomSettle} {...props}>
      {(a) => {
        api.current = a;
        return null;
      }}
    </MapViewport>,
  );
  const box = view.container.querySelector<HTMLElement>('.map-viewport')!;
  const raster = () => view.container.querySelector<HTMLElement>('.map-raster')!.style.transform;
  return { view, box, raster, api, onUserPan, onZoomSettle };
}

/** A drag from (200, 200) through the given pointer positions, with button 0 unless told. */
function drag(box: HTMLElement, moves: [number, number][], button = 0) {
  fireEvent.pointerDown(box, { button, pointerId: 1, clientX: 200, clientY: 200 });
  for (const [x, y] of moves) fireEvent.pointerMove(box, { pointerId: 1, clientX: x, clientY: y });
  fireEvent.pointerUp(box, { pointerId: 1, clientX: moves.at(-1)?.[0] ?? 200, clientY: moves.at(-1)?.[1] ?? 200 });
}

const steps = (n: number, dx: number, dy: number): [number, number][] => Array.from({ length: n }, (_, i) => [200 + dx * (i + 1), 200 + dy * (i + 1)]);

describe('a drag counts as a pan once it has moved the map more than 4 pixels in one move', () => {
  it.each([
    ['zoomed in, 3 pixels in one move', true, [[203, 200]], false],
    ['zoomed in, 2 + 2 pixels in one move', true, [[202, 202]], false],
    ['zoomed in, 3 + 2 pixels in one move', true, [[203, 202]], true],
    ['zoomed in, 5 pixels in one move', true, [[205, 200]], true],
    ['zoomed in, 30 moves of 1 pixel', true, steps(30, 1, 0), false],
    ['at the fit, where the map cannot move, 5 moves of 1 pixel', false, steps(5, 1, 0), true],
    ['at the fit, 4 moves of 1 pixel', false, steps(4, 1, 0), false],
  ] as const)('%s', (_name, zoomed, moves, pans) => {
    const { box, raster, onUserPan } = mount(zoomed ? { initialFocus: { x: 50, y: 50 } } : {});
    const before = raster();
    drag(box, moves as unknown as [number, number][]);
    expect(onUserPan).toHaveBeenCalledTimes(pans ? 1 : 0);
    // zoomed in, the map follows the pointer whether or not the drag counts as a pan
    if (zoomed) expect(raster()).not.toBe(before);
  });

  it('a second pointer moving during a drag moves nothing', () => {
    const { box, raster, onUserPan } = mount({ initialFocus: { x: 50, y: 50 } });
    const before = raster();
    fireEvent.pointerDown(box, { button: 0, pointerId: 1, clientX: 200, clientY: 200 });
    fireEvent.pointerMove(box, { pointerId: 2, clientX: 260, clientY: 240 });
    expect(raster()).toBe(before);
    fireEvent.pointerUp(box, { pointerId: 1, clientX: 200, clientY: 200 });
    expect(onUserPan).not.toHaveBeenCalled();
  });

  it('a press with another button moves nothing', () => {
    const { box, raster, onUserPan } = mount({ initialFocus: { x: 50, y: 50 } });
    const before = raster();
    drag(box, [[260, 260]], 1);
    expect(raster()).toBe(before);
    expect(onUserPan).not.toHaveBeenCalled();
  });
});

describe('the zoom is reported once it has settled for 400 ms', () => {
  it('three wheel steps 100 ms apart give one report, 400 ms after the last', async () => {
    vi.useFakeTimers();
    const { box, onZoomSettle } = mount();
    for (let i = 0; i < 3; i++) {
      fireEvent.wheel(box, { deltaY: -100, clientX: 200, clientY: 200 });
      await act(() => vi.advanceTimersByTimeAsync(100));
    }
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(onZoomSettle).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(onZoomSettle).toHaveBeenCalledTimes(1);
    expect(onZoomSettle.mock.calls[0][0]).toBeCloseTo(Math.exp(3 * 0.18), 10);
  });

  it('"Zoom in" at the largest scale changes nothing but still reports', async () => {
    vi.useFakeTimers();
    const { view, raster, onZoomSettle } = mount();
    const zoomIn = view.getByTitle('Zoom in');
    for (let i = 0; i < 12; i++) fireEvent.click(zoomIn);
    await act(() => vi.advanceTimersByTimeAsync(400));
    expect(onZoomSettle).toHaveBeenCalledTimes(1);
    expect(onZoomSettle).toHaveBeenLastCalledWith(16);
    const largest = raster();
    fireEvent.click(zoomIn);
    expect(raster()).toBe(largest);
    await act(() => vi.advanceTimersByTimeAsync(400));
    expect(onZoomSettle).toHaveBeenCalledTimes(2);
    expect(onZoomSettle).toHaveBeenLastCalledWith(16);
  });
});

describe('only the player’s own zooming is reported', () => {
  it('a zoom multiple set from outside (another view’s zoom, the opening zoom) is applied and never reported', async () => {
    vi.useFakeTimers();
    const { raster, api, onZoomSettle } = mount({ initialZoomMult: 3 });
    // a 400-pixel box: fit 0.4
    expect(raster()).toContain('scale(1.2');
    act(() => api.current!.setZoomMult(2));
    expect(raster()).toContain('scale(0.8');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(onZoomSettle).not.toHaveBeenCalled();
  });

  it('a zoom still settling when the view goes away is not reported', async () => {
    vi.useFakeTimers();
    const { view, onZoomSettle } = mount();
    fireEvent.click(view.getByTitle('Zoom in'));
    await act(() => vi.advanceTimersByTimeAsync(200));
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(onZoomSettle).not.toHaveBeenCalled();
  });
});
