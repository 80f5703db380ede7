// Addresses of profile images that service records name (map markers, friends). The page's
// policy lets images load from any https address and from the loopback servers; a service
// record may only name the first kind, so that no answer can make the page ask this machine's
// own servers for anything.

/** Host names that reach this machine: "localhost" and its sub-names, 127.0.0.0/8, ::1, 0.0.0.0. */
function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  return (
    h === 'localhost' ||
    h.endsWith('.localhost') ||
    /^127\.\d+\.\d+\.\d+$/.test(h) ||
    h === '0.0.0.0' ||
    h === '[::1]' ||
    h === '[::]' ||
    // IPv4-mapped IPv6 addresses of the above, as the address parser writes them
    /^\[::ffff:(7f[0-9a-f]{2}:[0-9a-f]{1,4}|0:0)\]$/.test(h)
  );
}

/** The address as given when it is an https address of another machine, else null. */
export function profileImageUrl(url: unknown): string | null {
  if (typeof url !== 'string' || !url.startsWith('https://')) return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  return parsed.protocol === 'https:' && !isLoopbackHost(parsed.hostname) ? url : null;
}
