// The one reading of a colour that a service record carries (zones, annotations): "#RGB",
// "#RRGGBB" or "#RRGGBBAA" in hexadecimal digits, nothing else, so that no service text reaches a
// style or a vector graphic's attribute as anything but a plain colour.

const hexColor = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;

/** Whether a value is a colour in one of the three hexadecimal forms. */
export const isServiceColor = (value: unknown): value is string => typeof value === 'string' && hexColor.test(value);

/** The value when it is a colour in one of the three forms, else the fallback. */
export function serviceColor(value: unknown, fallback: string): string;
export function serviceColor(value: unknown, fallback?: string): string | undefined;
export function serviceColor(value: unknown, fallback?: string): string | undefined {
  return isServiceColor(value) ? value : fallback;
}

/** A colour of one of the three forms as "#RRGGBB", its alpha dropped. */
export function opaqueHex(color: string): string {
  return color.length === 4 ? `#${color[1]}${color[1]}${color[2]}${color[2]}${color[3]}${color[3]}` : color.slice(0, 7);
}
