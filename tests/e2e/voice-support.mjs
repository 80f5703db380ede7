// What the voice test and the voice benchmark share: the engine flags that let the program's page
// capture a fake microphone and play remote voices without a user gesture. (WebRTC on loopback and
// the trust of the local test authority come with every development build.)
import { fakeMicrophoneArgs } from '../../tools/headless-chromium.mjs';

/** Engine flags for the program in tests: WebRTC on loopback and a fake microphone playing `audioFile`. */
export function voiceChromiumFlags(audioFile) {
  return ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', ...fakeMicrophoneArgs(audioFile)];
}
