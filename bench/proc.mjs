// The program's processes (its own process group, as the test harness starts it), their CPU time
// and their memory, read from /proc; and the walking players the map measurements script. Shared by
// the measurement scripts.
import fs from 'node:fs';

export function processesOf(group) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' '); // fields[0] is the state (field 3)
      if (Number(fields[2]) !== group) continue;
      // Chromium's helpers rewrite their command line into one space-separated text.
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split(/[\0 ]/);
      const type = cmdline.find((a) => a.startsWith('--type='))?.slice(7) ?? 'main';
      out.push({ pid: Number(entry), comm, type, cpuTicks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      /* ended meanwhile */
    }
  }
  return out;
}

export function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB$/m);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

export const cpuTicks = (group) => processesOf(group).reduce((sum, p) => sum + p.cpuTicks, 0);

/** Clock ticks per second of /proc's CPU times. */
export const CLOCK_TICKS = 100;

/** The proportional set size of every process of the group together, in KiB. */
export const groupPssKiB = (group) => processesOf(group).reduce((sum, p) => sum + (pssKiB(p.pid) ?? 0), 0);

// 100 players walking slow circles across the map; the first is the signed-in player.
export function walkingPlayers(t) {
  return Array.from({ length: 100 }, (_, i) => {
    const a = t / 15000 + i;
    return {
      id: i === 0 ? 'self' : `p${i}`,
      x: 10 + ((i * 37) % 80) + 2 * Math.cos(a),
      y: 10 + ((i * 53) % 80) + 2 * Math.sin(a),
      yaw: ((a * 180) / Math.PI + 90) % 360,
      self: i === 0,
      online: true,
      species: ['Allosaurus', 'Pteranodon', 'Carnotaurus', 'Stegosaurus'][i % 4],
      name: i === 0 ? 'You' : `Player ${i}`,
    };
  });
}
