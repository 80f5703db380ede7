// Map settings kept in local storage and kept in step across windows through "map-setting".
import { useState } from 'react';
import { emitEvent } from '../bridge';
import { readStorage, readStoredFiniteNumber, writeStorage } from '../shared/storage';
import { useEvent } from '../useEvent';
import { isObject } from './normalize';

export interface MapSetting {
  setting: string;
  value: unknown;
}

export type OverlayShape = 'square' | 'circular';

export const defaultMouseSensitivity = 2;
export const minMouseSensitivity = 0.1;
export const maxMouseSensitivity = 10;

export function normalizeMouseSensitivity(n: unknown): number {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < minMouseSensitivity || n > maxMouseSensitivity) {
    return defaultMouseSensitivity;
  }
  return Math.floor(n * 10 + 0.5 + 1e-9) / 10;
}

const keys: Record<string, string> = {
  overlayShape: 'map:overlayShape',
  layerVisibility: 'map:layerVisibility',
  profileImageMode: 'map:profileImageMode',
  follow: 'map:follow',
  zoom: 'map:zoom',
  minimapOpacity: 'map:minimapOpacity',
  minimapAutoRotate: 'map:minimapAutoRotate',
  mouseSensitivity: 'map:mouseSensitivity',
};

function storedForm(value: unknown): string {
  if (typeof value === 'boolean') return value ? '1' : '0';
  if (typeof value === 'number') return String(value);
  if (typeof value === 'string') return value;
  return JSON.stringify(value);
}

/** Stores the value and tells every window, this one included. */
export function writeMapSetting(s: MapSetting): void {
  const key = keys[s.setting];
  if (key) writeStorage(key, storedForm(s.value));
  emitEvent('map-setting', s).catch(() => {});
}

export const loadOverlayShape = (): OverlayShape => (readStorage(keys.overlayShape) === 'circular' ? 'circular' : 'square');
export const loadMinimapAutoRotate = (): boolean => readStorage(keys.minimapAutoRotate) === '1';
export const loadMinimapOpacity = (): number => {
  const n = readStoredFiniteNumber(keys.minimapOpacity);
  return n !== null && n >= 0 && n <= 1 ? n : 1;
};
export const loadMouseSensitivity = (): number => normalizeMouseSensitivity(readStoredFiniteNumber(keys.mouseSensitivity));
export const loadProfileImageMode = (): boolean => readStorage(keys.profileImageMode) === '1';
export const loadFollow = (): boolean => readStorage(keys.follow) !== '0';
export const loadZoom = (): number => {
  const n = readStoredFiniteNumber(keys.zoom);
  return n !== null && n > 0 ? n : 1;
};

/** The stored switches; anything but a JSON object (an array, a number, unparsable text) reads as {}. */
export function loadLayerVisibility(): Record<string, boolean> {
  const raw = readStorage(keys.layerVisibility);
  if (!raw) return {};
  try {
    const v: unknown = JSON.parse(raw);
    return isObject(v) ? (v as Record<string, boolean>) : {};
  } catch {
    return {};
  }
}

function useMapSetting<T>(setting: string, load: () => T): T {
  const [value, setValue] = useState<T>(load);
  useEvent<MapSetting>('map-setting', (event) => {
    if (event.payload && event.payload.setting === setting) setValue(event.payload.value as T);
  });
  return value;
}

export const useOverlayShape = () => useMapSetting<OverlayShape>('overlayShape', loadOverlayShape);
export const useMinimapOpacity = () => useMapSetting<number>('minimapOpacity', loadMinimapOpacity);
export const useMinimapAutoRotate = () => useMapSetting<boolean>('minimapAutoRotate', loadMinimapAutoRotate);
export const useMouseSensitivity = () => useMapSetting<number>('mouseSensitivity', loadMouseSensitivity);
