import { Mic, Square } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { deviceOptions, listAudioDevices, percentText, type DeviceOption } from './audioSettings';
import { MicTest } from './MicTest';

export interface AudioSettingsProps {
  outputVolume: number;
  onOutputVolumeChange: (volume: number) => void;
  micGain: number;
  onMicGainChange: (gain: number) => void;
  noiseSuppression: boolean;
  onNoiseSuppressionChange: (on: boolean) => void;
  spatialAudioEnabled: boolean;
  onSpatialAudioChange: (on: boolean) => void;
  inputDeviceId: string;
  onSelectInputDevice: (deviceId: string) => void;
  outputDeviceId: string;
  onSelectOutputDevice: (deviceId: string) => void;
}

function DeviceField(props: { label: string; value: string; options: DeviceOption[]; onChange: (id: string) => void }) {
  return (
    <label className="field">
      <span className="field-label">{props.label}</span>
      <select className="hud-input" value={props.value} onChange={(e) => props.onChange(e.target.value)}>
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function LevelField(props: { label: string; value: number; max: number; onChange: (value: number) => void }) {
  return (
    <label className="field">
      <span className="field-label">
        {props.label} <span className="field-value">{percentText(props.value)}</span>
      </span>
      <input
        type="range"
        min={0}
        max={props.max}
        step={0.01}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
    </label>
  );
}

function CheckField(props: { label: string; hint: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="check-row audio-check">
      <input type="checkbox" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} />
      <span>
        <span className="check-label">{props.label}</span>
        <span className="hud-hint">{props.hint}</span>
      </span>
    </label>
  );
}

/** The voice panel's "Audio devices & levels": devices, levels, the mic test and the two switches. */
export function AudioSettings(props: AudioSettingsProps) {
  const [inputs, setInputs] = useState<MediaDeviceInfo[]>([]);
  const [outputs, setOutputs] = useState<MediaDeviceInfo[]>([]);
  const [testing, setTesting] = useState(false);
  const micTest = useRef<MicTest | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    listAudioDevices().then((lists) => {
      if (!mounted.current) return;
      setInputs(lists.inputs);
      setOutputs(lists.outputs);
    });
    return () => {
      mounted.current = false;
      micTest.current?.stop();
    };
  }, []);

  // A running test follows every change of the mic volume, wherever it comes from.
  useEffect(() => {
    if (testing) micTest.current?.setGain(props.micGain);
  }, [testing, props.micGain]);

  const toggleTest = async () => {
    if (testing) {
      micTest.current?.stop();
      setTesting(false);
      return;
    }
    const test = (micTest.current ??= new MicTest());
    try {
      await test.start(props.inputDeviceId || null, props.micGain);
      if (mounted.current) setTesting(test.isActive);
    } catch (error) {
      console.error('[voice] mic test failed to start (permission denied/blocked?):', error);
    }
  };

  return (
    <div className="audio-settings">
      <DeviceField
        label="Microphone"
        value={props.inputDeviceId}
        options={deviceOptions(inputs, 'Microphone')}
        onChange={props.onSelectInputDevice}
      />
      <DeviceField
        label="Speaker"
        value={props.outputDeviceId}
        options={deviceOptions(outputs, 'Speaker')}
        onChange={props.onSelectOutputDevice}
      />
      <LevelField label="Output volume" value={props.outputVolume} max={1} onChange={props.onOutputVolumeChange} />
      <LevelField label="Mic volume" value={props.micGain} max={2} onChange={props.onMicGainChange} />
      <div>
        <button type="button" className="ghost-button mic-test-button" onClick={() => void toggleTest()}>
          {testing ? <Square size={13} /> : <Mic size={13} />}
          {testing ? 'Stop test' : 'Test mic'}
        </button>
        {testing && <p className="hud-hint mic-test-hint">Playing your mic back live — use headphones to avoid an echo.</p>}
      </div>
      <CheckField
        label="Noise suppression"
        hint="Filters background noise from your mic using RNNoise before it's sent."
        checked={props.noiseSuppression}
        onChange={props.onNoiseSuppressionChange}
      />
      <CheckField
        label="3D audio"
        hint="Pans voices to the side they're actually coming from."
        checked={props.spatialAudioEnabled}
        onChange={props.onSpatialAudioChange}
      />
    </div>
  );
}
