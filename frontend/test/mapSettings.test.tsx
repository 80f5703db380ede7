import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import {
  loadMinimapAutoRotate,
  loadMinimapOpacity,
  loadMouseSensitivity,
  loadOverlayShape,
  useOverlayShape,
  writeMapSetting,
} from '../src/map/mapSettings';
import { flush, installBridge } from './fakeBridge';

describe('map settings the settings editor writes', () => {
  it('a fresh profile reads the defaults', () => {
    expect([loadOverlayShape(), loadMinimapOpacity(), loadMinimapAutoRotate(), loadMouseSensitivity()]).toEqual(['square', 1, false, 2]);
  });

  it.each([
    ['map:overlayShape', 'circular', loadOverlayShape, 'circular'],
    ['map:overlayShape', 'Circular', loadOverlayShape, 'square'],
    ['map:minimapOpacity', '1.5', loadMinimapOpacity, 1],
    ['map:minimapOpacity', '0', loadMinimapOpacity, 0],
    ['map:minimapOpacity', '', loadMinimapOpacity, 1],
    ['map:minimapAutoRotate', '1', loadMinimapAutoRotate, true],
    ['map:minimapAutoRotate', 'true', loadMinimapAutoRotate, false],
    ['map:mouseSensitivity', '9.96', loadMouseSensitivity, 10],
    ['map:mouseSensitivity', '0.05', loadMouseSensitivity, 2],
  ] as const)('%s stored as %j reads %j', (key, stored, load, expected) => {
    window.localStorage.setItem(key, stored);
    expect((load as () => unknown)()).toBe(expected);
  });

  it('a write is stored and reaches every mounted view through the broadcast, the writer included', async () => {
    const b = installBridge();
    let shown = '';
    const Probe = () => {
      shown = useOverlayShape();
      return null;
    };
    render(<Probe />);
    await flush();
    writeMapSetting({ setting: 'overlayShape', value: 'circular' });
    await flush();
    expect(window.localStorage.getItem('map:overlayShape')).toBe('circular');
    expect(shown).toBe('circular');
    await b.fire('map-setting', { setting: 'overlayShape', value: 'square' });
    expect(shown).toBe('square');
    writeMapSetting({ setting: 'minimapAutoRotate', value: true });
    expect(window.localStorage.getItem('map:minimapAutoRotate')).toBe('1');
  });
});
