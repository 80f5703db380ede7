import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AudioSettings, type AudioSettingsProps } from '../src/voice/audio/AudioSettings';
import { MicTest } from '../src/voice/audio/MicTest';
import { FakeAudioContext, FakeGain, FakeMediaStream, FakeTrack, installFakeAudio, pathFrom } from './fakeAudio';

let getUserMedia: ReturnType<typeof vi.fn>;
let enumerateDevices: ReturnType<typeof vi.fn>;

beforeEach(() => {
  installFakeAudio();
  getUserMedia = vi.fn(async () => new FakeMediaStream([new FakeTrack('capture')]));
  enumerateDevices = vi.fn(async () => []);
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: { getUserMedia, enumerateDevices } });
});

const device = (kind: MediaDeviceKind, deviceId: string, label = '') => ({ kind, deviceId, label, groupId: '' });

describe('MicTest', () => {
  it.each([
    ['the chosen microphone, exactly', 'mic-2', { deviceId: { exact: 'mic-2' } }],
    ['the system default', null, {}],
  ])('captures %s raw and plays it back at the mic volume on the default output', async (_name, id, extra) => {
    const test = new MicTest();
    await test.start(id, 1.4);
    expect(getUserMedia).toHaveBeenCalledWith({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, ...extra },
    });
    const ctx = FakeAudioContext.instances[0];
    expect(ctx.options).toEqual({ latencyHint: 'interactive' });
    expect(pathFrom(ctx.nodes('source')[0])).toEqual(['source', 'gain', 'output']);
    expect((test.gainNode as never as FakeGain).gain.value).toBe(1.4);
    test.setGain(0.3);
    expect((test.gainNode as never as FakeGain).gain.value).toBe(0.3);
    expect(test.isActive).toBe(true);
  });

  it('resumes a context that starts suspended, ignoring a failed resume', async () => {
    const suspended = class extends FakeAudioContext {
      constructor(o?: AudioContextOptions) {
        super(o);
        this.state = 'suspended';
        this.resume.mockRejectedValueOnce(new Error('no gesture'));
      }
    };
    vi.stubGlobal('AudioContext', suspended);
    await new MicTest().start(null, 1);
    expect(FakeAudioContext.instances[0].resume).toHaveBeenCalledTimes(1);
  });

  it('stop releases the capture, takes the nodes down and closes the context', async () => {
    const test = new MicTest();
    await test.start(null, 1);
    const stream = test.stream as never as FakeMediaStream;
    const ctx = FakeAudioContext.instances[0];
    ctx.close.mockRejectedValueOnce(new Error('closed already'));
    test.stop();
    expect(stream.tracks[0].stop).toHaveBeenCalled();
    expect(ctx.close).toHaveBeenCalled();
    expect(ctx.nodes('source')[0].connections.size).toBe(0);
    expect([test.stream, test.audioContext, test.source, test.gainNode, test.isActive]).toEqual([null, null, null, null, false]);
  });

  it('a capture that opens after stop is released at once and never played', async () => {
    let open!: (s: FakeMediaStream) => void;
    getUserMedia.mockImplementationOnce(() => new Promise((r) => (open = r)));
    const test = new MicTest();
    const starting = test.start(null, 1);
    test.stop();
    const late = new FakeMediaStream([new FakeTrack()]);
    open(late);
    await starting;
    expect(late.tracks[0].stop).toHaveBeenCalled();
    expect(test.isActive).toBe(false);
    expect(FakeAudioContext.instances).toHaveLength(0);
  });

  it('rejects when the capture cannot be opened', async () => {
    getUserMedia.mockRejectedValueOnce(new DOMException('denied', 'NotAllowedError'));
    const test = new MicTest();
    await expect(test.start(null, 1)).rejects.toThrow('denied');
    expect(test.isActive).toBe(false);
  });
});

function Harness(initial: Partial<AudioSettingsProps> & { calls?: Record<string, unknown[]> }) {
  const calls = initial.calls ?? {};
  const record = (name: string) => (v: unknown) => (calls[name] ??= []).push(v);
  const [micGain, setMicGain] = useState(initial.micGain ?? 1);
  return (
    <>
      <AudioSettings
        outputVolume={initial.outputVolume ?? 1}
        onOutputVolumeChange={record('outputVolume')}
        micGain={micGain}
        onMicGainChange={(g) => {
          record('micGain')(g);
          setMicGain(g);
        }}
        noiseSuppression={initial.noiseSuppression ?? true}
        onNoiseSuppressionChange={record('noiseSuppression')}
        spatialAudioEnabled={initial.spatialAudioEnabled ?? false}
        onSpatialAudioChange={record('spatialAudio')}
        inputDeviceId={initial.inputDeviceId ?? ''}
        onSelectInputDevice={record('inputDevice')}
        outputDeviceId={initial.outputDeviceId ?? ''}
        onSelectOutputDevice={record('outputDevice')}
      />
      <button onClick={() => setMicGain(0.25)}>elsewhere</button>
    </>
  );
}

const optionTexts = (select: HTMLElement) => [...select.querySelectorAll('option')].map((o) => o.textContent);

describe('AudioSettings', () => {
  it('lists microphones and speakers once, naming unlabelled ones by their place', async () => {
    enumerateDevices.mockResolvedValue([
      device('audioinput', 'a', ''),
      device('videoinput', 'cam', 'Camera'),
      device('audiooutput', 'x', 'Desk speakers'),
      device('audioinput', 'b', ''),
      device('audiooutput', 'y', ''),
    ]);
    const calls: Record<string, unknown[]> = {};
    render(<Harness inputDeviceId="b" calls={calls} />);
    const [mic, speaker] = await screen.findAllByRole('combobox');
    await vi.waitFor(() => expect(optionTexts(mic)).toEqual(['System default', 'Microphone 1', 'Microphone 2']));
    expect(optionTexts(speaker)).toEqual(['System default', 'Desk speakers', 'Speaker 2']);
    expect((mic as HTMLSelectElement).value).toBe('b');
    fireEvent.change(mic, { target: { value: '' } });
    fireEvent.change(speaker, { target: { value: 'x' } });
    expect(calls.inputDevice).toEqual(['']);
    expect(calls.outputDevice).toEqual(['x']);
    expect(enumerateDevices).toHaveBeenCalledTimes(1);
  });

  it('offers only "System default" when the listing fails', async () => {
    enumerateDevices.mockRejectedValue(new Error('no devices'));
    render(<Harness />);
    await act(async () => {});
    for (const box of screen.getAllByRole('combobox')) expect(optionTexts(box)).toEqual(['System default']);
  });

  it('shows levels in percent, a stored mic gain of 5 as 500 %, and hands slider and boxes back', async () => {
    const calls: Record<string, unknown[]> = {};
    render(<Harness micGain={5} outputVolume={0.456} calls={calls} />);
    expect(screen.getByText('Output volume').textContent).toBe('Output volume 46%');
    expect(screen.getByText('Mic volume').textContent).toBe('Mic volume 500%');
    const [output, mic] = screen.getAllByRole('slider') as HTMLInputElement[];
    expect([mic.min, mic.max, mic.step, output.max]).toEqual(['0', '2', '0.01', '1']);
    fireEvent.change(output, { target: { value: '0.3' } });
    expect(calls.outputVolume).toEqual([0.3]);
    fireEvent.click(screen.getByLabelText(/Noise suppression/));
    fireEvent.click(screen.getByLabelText(/3D audio/));
    expect(calls.noiseSuppression).toEqual([false]);
    expect(calls.spatialAudio).toEqual([true]);
    await act(async () => {});
  });

  it('runs the mic test with the chosen microphone and mic volume, follows the volume, and stops when closed', async () => {
    const { unmount } = render(<Harness inputDeviceId="mic-2" micGain={1.2} />);
    fireEvent.click(screen.getByRole('button', { name: 'Test mic' }));
    await screen.findByRole('button', { name: 'Stop test' });
    screen.getByText('Playing your mic back live — use headphones to avoid an echo.');
    expect(getUserMedia.mock.calls[0][0].audio.deviceId).toEqual({ exact: 'mic-2' });
    const ctx = FakeAudioContext.instances[0];
    const gain = ctx.nodes('gain')[0] as FakeGain;
    expect(gain.gain.value).toBe(1.2);
    fireEvent.change(screen.getAllByRole('slider')[1], { target: { value: '1.8' } });
    expect(gain.gain.value).toBe(1.8);
    fireEvent.click(screen.getByText('elsewhere')); // a change made outside the form
    expect(gain.gain.value).toBe(0.25);
    const stream = getUserMedia.mock.results[0].value as Promise<FakeMediaStream>;
    unmount();
    expect((await stream).tracks[0].stop).toHaveBeenCalled();
    expect(ctx.close).toHaveBeenCalled();
  });

  it('stop test ends playback; a refused capture logs and stays idle', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<Harness />);
    fireEvent.click(screen.getByRole('button', { name: 'Test mic' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Stop test' }));
    await screen.findByRole('button', { name: 'Test mic' });
    expect(FakeAudioContext.instances[0].close).toHaveBeenCalled();
    expect(screen.queryByText(/Playing your mic back/)).toBeNull();

    const refusal = new DOMException('denied', 'NotAllowedError');
    getUserMedia.mockRejectedValueOnce(refusal);
    fireEvent.click(screen.getByRole('button', { name: 'Test mic' }));
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith('[voice] mic test failed to start (permission denied/blocked?):', refusal),
    );
    expect(screen.getByRole('button', { name: 'Test mic' })).toBeTruthy();
  });
});
