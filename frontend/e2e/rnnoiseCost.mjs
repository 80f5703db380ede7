// What the RNNoise worklet costs per 10 ms frame, measured inside a page: `seconds` of noise are
// rendered offline (as fast as the engine can) once through the noise suppressor's worklet node and
// once without it, and the difference in rendering time is divided by the number of 10 ms frames.
// The function runs in the page (pass it to an evaluate call): it uses nothing from outside. It
// loads the worklet script and the module from the page's own files, as the page does, so under the
// page's content-security policy it also shows that both load.

export async function rnnoiseCostInPage({ workletUrl, wasmUrl, seconds = 20, channels = 1 }) {
  const rate = 48000;
  const frameSamples = 480;
  const warmUpSamples = 1024;
  const wasmBinary = await new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', wasmUrl);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => (xhr.response?.byteLength ? resolve(xhr.response) : reject(new Error(`no module at ${wasmUrl} (${xhr.status})`)));
    xhr.onerror = () => reject(new Error(`couldn't read ${wasmUrl}`));
    xhr.send();
  });
  const rms = (data) => Math.sqrt(data.reduce((s, v) => s + v * v, 0) / data.length);

  const render = async (withRnnoise) => {
    const ctx = new OfflineAudioContext(channels, seconds * rate, rate);
    const noise = ctx.createBuffer(channels, rate, rate);
    for (let c = 0; c < channels; c++) {
      const data = noise.getChannelData(c);
      for (let i = 0; i < data.length; i++) data[i] = (Math.random() * 2 - 1) * 0.1;
    }
    const source = ctx.createBufferSource();
    source.buffer = noise;
    source.loop = true;
    let tail = source;
    if (withRnnoise) {
      await ctx.audioWorklet.addModule(workletUrl);
      tail = new AudioWorkletNode(ctx, '@sapphi-red/web-noise-suppressor/rnnoise', {
        processorOptions: { maxChannels: 2, wasmBinary },
      });
      source.connect(tail);
    }
    tail.connect(ctx.destination);
    source.start();
    // the worklet instantiates its module between render quanta: let it, then time the rest
    let started = 0;
    ctx.suspend(warmUpSamples / rate).then(async () => {
      await new Promise((r) => setTimeout(r, 300));
      started = performance.now();
      await ctx.resume();
    });
    const out = await ctx.startRendering();
    return { ms: performance.now() - started, level: rms(out.getChannelData(0).subarray(rate)) };
  };

  await render(true); // compiles and warms both paths
  const plain = await render(false);
  const denoised = await render(true);
  const frames = (seconds * rate - warmUpSamples) / frameSamples;
  return {
    channels,
    frames: Math.round(frames),
    msPerFrame: (denoised.ms - plain.ms) / frames,
    renderMs: { plain: plain.ms, denoised: denoised.ms },
    level: { input: plain.level, denoised: denoised.level },
  };
}
