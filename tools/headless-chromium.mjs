// Debian's Chromium as the tests, the benchmarks and the local voice room's participants start it:
// headless, without the sandbox (the tests run as root in CI) and without anything that reaches
// the network on its own.

export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

export const headlessChromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A fake microphone that plays `wavFile` in a loop (silence without one), granted without a prompt, and audio without a gesture. */
export const fakeMicrophoneArgs = (wavFile) => [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  ...(wavFile ? [`--use-file-for-fake-audio-capture=${wavFile}`] : []),
  '--autoplay-policy=no-user-gesture-required',
];

/** WebRTC between a page and a room on this machine: loopback candidates, and no mDNS names for them. */
export const loopbackWebRtcArgs = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];
