// The voice client's diagnostic log: time-stamped lines, newest kept, built only when wanted.
import { debugLogLength } from './constants';

const two = (n: number) => String(n).padStart(2, '0');

/** The time of day in UTC as HH:MM:SS.mmm. */
export function utcTimeOfDay(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}.${String(d.getUTCMilliseconds()).padStart(3, '0')}`;
}

export class DebugLog {
  private lines: string[] = [];

  /** Adds a line when enabled; the text is built only then. */
  append(enabled: boolean, text: () => string, nowMs = Date.now()): void {
    if (!enabled) return;
    this.lines.push(`${utcTimeOfDay(nowMs)} ${text()}`);
    if (this.lines.length > debugLogLength) this.lines.splice(0, this.lines.length - debugLogLength);
  }

  /** the lines, oldest first */
  snapshot(): string[] {
    return [...this.lines];
  }
}
