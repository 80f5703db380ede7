import { describe, expect, it } from 'vitest';
import { formatAgo, formatAlive, msUntilAgoChanges } from '../src/dinosaur/format';
import { formatDistance } from '../src/text';
import { nextDinosaurDelay } from '../src/data/dinosaur';
import { normalizeMouseSensitivity } from '../src/map/mapSettings';
import {
  acceleratorFromKey,
  acceleratorFromMouse,
  formatAccelerator,
  isCapturedTypingKey,
  isPlainMiddleClick,
  isUnbindableMouseBinding,
  splitAccelerator,
  urlHost,
} from '../src/settings/accelerators';

const noMods = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };

describe('formatAccelerator', () => {
  it.each([
    ['', 'Unbound'],
    ['F1', 'F1'],
    ['Control+Shift+KeyK', 'Ctrl + Shift + K'],
    ['Super+Digit3', 'Win + 3'],
    ['Alt+Numpad5', 'Alt + Num 5'],
    ['NumpadAdd', 'Num Add'],
    ['ArrowUp', 'Up'],
    ['Shift+MouseMiddle', 'Shift + Mouse 3'],
    ['Mouse4', 'Mouse 4'],
    ['MouseLeft', 'Mouse 1'],
    ['MouseRight', 'Mouse 2'],
    ['Space', 'Space'],
  ])('%j shows as %j', (binding, shown) => expect(formatAccelerator(binding)).toBe(shown));
});

describe('binding texts from events', () => {
  it.each([
    [{ ...noMods, code: 'KeyK', ctrlKey: true, shiftKey: true }, 'Control+Shift+KeyK'],
    [{ ...noMods, code: 'F1', metaKey: true, altKey: true, ctrlKey: true, shiftKey: true }, 'Control+Alt+Shift+Super+F1'],
    [{ ...noMods, code: 'Space' }, 'Space'],
    [{ ...noMods, code: 'ControlLeft', ctrlKey: true }, null],
    [{ ...noMods, code: 'MetaRight' }, null],
    [{ ...noMods, code: '' }, null],
    [{ ...noMods, code: 'Unidentified', ctrlKey: true }, null],
  ])('key %j gives %j', (e, expected) => expect(acceleratorFromKey(e)).toBe(expected));

  it.each([
    [0, false, null],
    [1, false, 'MouseMiddle'],
    [2, false, null],
    [3, true, 'Alt+Mouse4'],
    [4, false, 'Mouse5'],
    [7, false, null],
  ])('mouse button %d (alt %s) gives %j', (button, altKey, expected) =>
    expect(acceleratorFromMouse({ ...noMods, altKey, button })).toBe(expected),
  );
});

describe('binding notes', () => {
  it('splits and classifies bindings', () => {
    expect(splitAccelerator('')).toEqual({ main: '', hasModifier: false });
    expect(splitAccelerator('Control+KeyK')).toEqual({ main: 'KeyK', hasModifier: true });
    expect(['MouseRight', 'Shift+MouseLeft', 'MouseMiddle', ''].map(isUnbindableMouseBinding)).toEqual([true, true, false, false]);
    expect(['MouseMiddle', 'Shift+MouseMiddle', ''].map(isPlainMiddleClick)).toEqual([true, false, false]);
  });

  it.each([
    ['Space', true, true],
    ['Space', false, false],
    ['Control+Space', true, false],
    ['KeyW', true, true],
    ['Numpad7', true, true],
    ['NumpadAdd', true, false],
    ['F5', true, false],
    ['', true, false],
  ])('%j with capture %s is captured-typing %s', (binding, capture, expected) =>
    expect(isCapturedTypingKey(binding, capture)).toBe(expected),
  );

  it('names the download host or an unknown site', () => {
    expect(urlHost('https://dl.example.com/tarn.msi')).toBe('dl.example.com');
    expect(urlHost('not a url')).toBe('an unknown site');
  });
});

describe('dinosaur formatters', () => {
  it.each([
    [0, '0m'],
    [45 * 60, '45m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
    [-5, '0m'],
    [86_399, '23h 59m'],
    // a day and more: days and hours
    [86_400, '1d 0h'],
    [3 * 86_400 + 4 * 3600 + 59 * 60, '3d 4h'],
    [36_500 * 86_400, '36500d 0h'],
    // past a hundred years, or not a number at all: nothing to believe
    [36_501 * 86_400, '—'],
    [1e308, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [Number.NaN, '—'],
    [undefined, '—'],
    ['3600', '—'],
  ])('formatAlive(%j) = %j', (s, t) => expect(formatAlive(s)).toBe(t));

  const now = 1_700_000_000_000;
  it.each([
    [now + 60_000, 'just now'],
    [now - 59_000, 'just now'],
    [now - 90_000, '1m ago'],
    [now - 59 * 60_000, '59m ago'],
    [now - 3 * 3600_000, '3h ago'],
    [now - 49 * 3600_000, '2d ago'],
    [now - 36_500 * 86_400_000, '36500d ago'],
    [now - 36_501 * 86_400_000, '—'],
    [-1e308, '—'],
  ])('formatAgo(%d) = %j', (t, text) => expect(formatAgo(t, now)).toBe(text));

  it.each([
    [0, '0m'],
    [1234.6, '1235m'],
    [9_999.4, '9999m'],
    // past ten kilometres in kilometres: one decimal under a hundred, whole ones above
    [9_999.6, '10.0km'],
    [12_345, '12.3km'],
    [123_456, '123km'],
    [999_999, '1000km'],
    // a thousand kilometres and more, below zero or not finite: nothing to believe
    [1_000_000, '—'],
    [1e308, '—'],
    [-3, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [Number.NaN, '—'],
  ])('formatDistance(%d) = %j', (m, text) => expect(formatDistance(m)).toBe(text));
});

describe('dinosaur poll delay', () => {
  it.each([
    [5000, 5000],
    [0, 2000],
    [null, 2000],
    [undefined, 2000],
    [-100, 2000],
    [Number.NaN, 2000],
    [Number.POSITIVE_INFINITY, 2000],
    ['5000', 2000],
    [1, 1000],
    [1e12, 2_147_483_647],
  ])('pollMs %j waits %d ms', (pollMs, wait) => expect(nextDinosaurDelay(pollMs)).toBe(wait));
});

describe('mouse sensitivity', () => {
  it.each([
    [3.14159, 3.1],
    [0, 2],
    [50, 2],
    [0.05, 2],
    [10.04, 2],
    [9.96, 10],
    [0.15, 0.2],
    [Number.NaN, 2],
  ])('%d normalises to %d', (n, v) => expect(normalizeMouseSensitivity(n)).toBe(v));
});

describe('when the "ago" text changes next', () => {
  const now = 1_700_000_000_000;
  it.each([
    [now - 30_000, 30_000],
    [now - 60_000, 60_000],
    [now - 90_000, 30_000],
    [now - 3_599_000, 1_000],
    [now - 3_600_000 - 5_000, 3_595_000],
    [now - 86_400_000, 86_400_000],
    [now + 10_000, 70_000],
  ])('%d: %d ms', (t, ms) => {
    expect(msUntilAgoChanges(t, now)).toBe(ms);
    expect(formatAgo(t, now + ms)).not.toBe(formatAgo(t, now + ms - 1));
  });
});
