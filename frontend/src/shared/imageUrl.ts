// Addresses of profile images that service records name (map markers, friends). The page's
// policy lets images load from any https address and from the loopback servers; a service
// record may only name an https address of a machine on the internet, so that no answer can make
// the page ask this machine's own servers, or one of its network by a bare name, for anything.
// Every check runs on the address as the address parser reads it, never on the text.

/** The full stops that international domain names may be written with; each counts as ".". */
const idnFullStops = /[\u3002\uff0e\uff61]/g;
/** One label of a DNS name as the parser writes it (lower case, international names as "xn--"). */
const dnsLabel = /^[a-z0-9_-]+$/;
/** An IPv4 address as the parser writes every form of one (decimal, octal, hex, shortened). */
const ipv4 = /^\d+\.\d+\.\d+\.\d+$/;

/**
 * The labels of a host that is a DNS name of two labels or more, not "localhost" or a name
 * under it, or null for anything else: an IP address of any kind, an empty label, one label alone.
 */
function publicDnsLabels(hostname: string): string[] | null {
  if (hostname.startsWith('[')) return null; // IPv6
  const name = hostname.replace(idnFullStops, '.').toLowerCase().replace(/\.+$/, '');
  if (ipv4.test(name)) return null;
  const labels = name.split('.');
  if (labels.length < 2 || !labels.every((l) => dnsLabel.test(l))) return null;
  if (labels[labels.length - 1] === 'localhost') return null;
  return labels;
}

/** The address, as the parser writes it, when it is an https address of another machine; else null. */
export function profileImageUrl(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'https:' || parsed.username !== '' || parsed.password !== '') return null;
  return publicDnsLabels(parsed.hostname) ? parsed.href : null;
}
