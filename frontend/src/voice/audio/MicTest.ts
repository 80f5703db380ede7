// The mic test: the raw microphone, at the player's mic volume, played back on the system's default
// output. It has no noise suppression and never touches what a call sends.

export class MicTest {
  stream: MediaStream | null = null;
  audioContext: AudioContext | null = null;
  source: MediaStreamAudioSourceNode | null = null;
  gainNode: GainNode | null = null;

  get isActive(): boolean {
    return this.stream !== null;
  }

  // Each start and stop takes the next number: a capture that opens after a later stop or start
  // is released at once instead of playing.
  private generation = 0;

  /**
   * Opens the capture (the given device exactly, else the system default) and plays it back.
   * Resolves with the test running, unless it was stopped or started again meanwhile.
   */
  async start(deviceId: string | null | undefined, gain: number): Promise<void> {
    this.stop();
    const generation = this.generation;
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        echoCancellation: false,
        noiseSuppression: false,
        autoGainControl: false,
        ...(deviceId ? { deviceId: { exact: deviceId } } : {}),
      },
    });
    const release = () => {
      for (const track of stream.getTracks()) track.stop();
    };
    if (generation !== this.generation) return release();
    let audioContext: AudioContext | null = null;
    try {
      audioContext = new AudioContext({ latencyHint: 'interactive' });
      if (audioContext.state === 'suspended') await audioContext.resume().catch(() => {});
      const source = audioContext.createMediaStreamSource(stream);
      const gainNode = audioContext.createGain();
      gainNode.gain.value = gain;
      source.connect(gainNode);
      gainNode.connect(audioContext.destination);
      if (generation !== this.generation) throw new Error('the mic test was stopped');
      Object.assign(this, { stream, audioContext, source, gainNode });
    } catch (error) {
      release();
      audioContext?.close().catch(() => {});
      if (generation !== this.generation) return;
      throw error;
    }
  }

  setGain(gain: number): void {
    if (this.gainNode) this.gainNode.gain.value = gain;
  }

  stop(): void {
    this.generation++;
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.source?.disconnect();
    this.gainNode?.disconnect();
    this.audioContext?.close().catch(() => {});
    this.stream = null;
    this.audioContext = null;
    this.source = null;
    this.gainNode = null;
  }
}
