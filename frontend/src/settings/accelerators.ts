// Binding texts: held modifiers in the order Control, Alt, Shift, Super, then one main
// part (a keyboard event's `code` or a mouse-button name), joined by "+".

export const mouseButtonNames = ['MouseLeft', 'MouseMiddle', 'MouseRight', 'Mouse4', 'Mouse5'] as const;
export const unbindableMouseButtons = ['MouseLeft', 'MouseRight'];
export const modifierKeyCodes = [
  'ControlLeft',
  'ControlRight',
  'ShiftLeft',
  'ShiftRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
];
export const typingKeyPattern =
  /^(Key[A-Z]|Digit[0-9]|Numpad[0-9]|Space|Enter|Tab|Backspace|Comma|Period|Slash|Semicolon|Quote|Minus|Equal|Backquote|BracketLeft|BracketRight|Backslash)$/;

interface ModifierState {
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

function modifiers(e: ModifierState): string[] {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Control');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Super');
  return parts;
}

/**
 * A key event that can never complete a binding: a lone modifier, or an event without a
 * usable physical key code (empty, or "Unidentified" as some input methods report).
 */
export function isIncompleteKey(code: string | undefined | null): boolean {
  return !code || code === 'Unidentified' || modifierKeyCodes.includes(code);
}

export function acceleratorFromKey(e: ModifierState & { code: string }): string | null {
  if (isIncompleteKey(e.code)) return null;
  return [...modifiers(e), e.code].join('+');
}

export function acceleratorFromMouse(e: ModifierState & { button: number }): string | null {
  const name = mouseButtonNames[e.button] as string | undefined;
  if (!name || unbindableMouseButtons.includes(name)) return null;
  return [...modifiers(e), name].join('+');
}

export function splitAccelerator(textValue: string): { main: string; hasModifier: boolean } {
  const parts = textValue ? textValue.split('+') : [];
  return { main: parts.length ? parts[parts.length - 1] : '', hasModifier: parts.length > 1 };
}

export function isUnbindableMouseBinding(textValue: string): boolean {
  return !!textValue && unbindableMouseButtons.includes(splitAccelerator(textValue).main);
}

export function isPlainMiddleClick(textValue: string): boolean {
  if (!textValue) return false;
  const { main, hasModifier } = splitAccelerator(textValue);
  return main === 'MouseMiddle' && !hasModifier;
}

export function isCapturedTypingKey(textValue: string, capture: boolean): boolean {
  if (!textValue || !capture) return false;
  const { main, hasModifier } = splitAccelerator(textValue);
  return !hasModifier && typingKeyPattern.test(main);
}

function formatPart(part: string): string {
  if (part === 'Control') return 'Ctrl';
  if (part === 'Super') return 'Win';
  if (part.startsWith('Key')) return part.slice(3);
  if (part.startsWith('Digit')) return part.slice(5);
  if (part.startsWith('Numpad')) return `Num ${part.slice(6)}`;
  if (part.startsWith('Arrow')) return part.slice(5);
  if (part === 'MouseLeft') return 'Mouse 1';
  if (part === 'MouseRight') return 'Mouse 2';
  if (part === 'MouseMiddle') return 'Mouse 3';
  if (part.startsWith('Mouse')) return `Mouse ${part.slice(5)}`;
  return part;
}

export function formatAccelerator(textValue: string): string {
  if (!textValue) return 'Unbound';
  return textValue.split('+').map(formatPart).join(' + ');
}

/** The host of a URL, or "an unknown site" when the text is not a valid URL. */
export function urlHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return 'an unknown site';
  }
}

// While a keybind row records, the recorder owns every key press: the HUD's own
// toggle-key listener stands down.
let recording = 0;
export function setKeybindRecording(on: boolean): void {
  recording = Math.max(0, recording + (on ? 1 : -1));
}
export function isKeybindRecording(): boolean {
  return recording > 0;
}
