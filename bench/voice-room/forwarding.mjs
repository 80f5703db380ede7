#!/usr/bin/env node
// The local voice room's forwarding cost: CPU of the room process per forwarded stream with 2, 4
// and 8 participants (each participant's audio goes to every other: n·(n−1) streams), and the time
// from a join to the first audio heard. Participants are pages of Debian's Chromium playing a
// speech file. Prints figures; asserts nothing.
//
//   tools/voice-room/test/in-loopback-netns.sh node bench/voice-room/forwarding.mjs [--window 10]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ROOM = path.join(here, '..', '..', 'tools', 'voice-room');
const { launchBrowser, speechFile, startPageServer } = await import(path.join(ROOM, 'src', 'browser-participant.mjs'));
const { mintToken, writeNewKeysFile, readKeysFile } = await import(path.join(ROOM, 'src', 'token.mjs'));

const windowS = Number(process.argv[process.argv.indexOf('--window') + 1]) || 10;
const sizes = [2, 4, 8];
const HEARD = 0.05;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ticks = 100; // USER_HZ on Linux

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks; // utime + stime
}

async function startRoomProcess(work) {
  const keysFile = path.join(work, 'keys.txt');
  fs.rmSync(keysFile, { force: true });
  writeNewKeysFile(keysFile);
  const portFile = path.join(work, 'port');
  fs.rmSync(portFile, { force: true });
  const child = spawn(process.execPath, [path.join(ROOM, 'src', 'main.mjs'), '--port', '0', '--port-file', portFile, '--keys-file', keysFile, '--quiet'], { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(portFile); i++) await sleep(50);
  const port = Number(fs.readFileSync(portFile, 'utf8'));
  const [apiKey, apiSecret] = [...readKeysFile(keysFile).entries()][0];
  return { child, url: `ws://127.0.0.1:${port}`, token: (identity) => mintToken({ apiKey, apiSecret, identity, room: 'tarn' }), status: async () => (await fetch(`http://127.0.0.1:${port}/status`)).json() };
}

async function firstAudioMs(page, from) {
  for (;;) {
    const levels = await page.levels(100);
    if (Object.values(levels).some((v) => v > HEARD)) return Date.now() - from;
    if (Date.now() - from > 60000) return NaN;
  }
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-bench-voice-'));
const pages = await startPageServer();
const browser = await launchBrowser({ audioFile: speechFile(work), pageUrl: pages.url });
console.log(`voice room forwarding (${windowS} s windows, ${os.cpus().length} cores)`);
console.log('participants  streams  room CPU %  CPU % per stream  packets/s forwarded  join→first audio (ms)');
try {
  for (const n of sizes) {
    const room = await startRoomProcess(work);
    const members = [];
    const joinTimes = [];
    for (let i = 0; i < n; i++) {
      const page = await browser.page();
      const started = Date.now();
      await page.join({ url: room.url, token: room.token(`p${i}`), singlePeerConnection: true });
      if (i > 0) joinTimes.push(await firstAudioMs(page, started));
      members.push(page);
    }
    await sleep(3000);
    const packets = async () => (await room.status()).rooms.flatMap((r) => r.participants).flatMap((p) => p.tracks).reduce((s, t) => s + t.packetsForwarded, 0);
    const cpu0 = cpuSeconds(room.child.pid);
    const p0 = await packets();
    const t0 = Date.now();
    await sleep(windowS * 1000);
    const cpu = ((cpuSeconds(room.child.pid) - cpu0) / ((Date.now() - t0) / 1000)) * 100;
    const rate = ((await packets()) - p0) / ((Date.now() - t0) / 1000);
    const streams = n * (n - 1);
    const join = joinTimes.filter(Number.isFinite);
    console.log(
      `${String(n).padStart(12)}  ${String(streams).padStart(7)}  ${cpu.toFixed(1).padStart(10)}  ${(cpu / streams).toFixed(2).padStart(16)}  ${rate.toFixed(0).padStart(19)}  ${join.length ? `median ${join.sort((a, b) => a - b)[Math.floor(join.length / 2)]}, max ${Math.max(...join)}` : 'n/a'}`,
    );
    for (const m of members) await m.close();
    room.child.kill('SIGTERM');
    await sleep(500);
  }
} finally {
  await browser.close();
  await pages.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
