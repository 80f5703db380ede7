// The audio settings form's pure parts: the device drop-down entries and the level texts.

export interface DeviceOption {
  value: string;
  label: string;
}

/** Microphones and speakers, each in the platform's order; both empty when listing fails. */
export async function listAudioDevices(): Promise<{ inputs: MediaDeviceInfo[]; outputs: MediaDeviceInfo[] }> {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    return {
      inputs: devices.filter((d) => d.kind === 'audioinput'),
      outputs: devices.filter((d) => d.kind === 'audiooutput'),
    };
  } catch {
    return { inputs: [], outputs: [] };
  }
}

/**
 * "System default" (the empty id) first, then one entry per device, labelled with its label or,
 * when the platform withholds it, with `unnamed` and the device's place in the list.
 */
export function deviceOptions(devices: readonly MediaDeviceInfo[], unnamed: string): DeviceOption[] {
  return [
    { value: '', label: 'System default' },
    ...devices.map((d, i) => ({ value: d.deviceId, label: d.label || `${unnamed} ${i + 1}` })),
  ];
}

/** A level as the form shows it: 0.5 is "50%", a stored 5 is "500%". */
export function percentText(value: number): string {
  return `${Math.round(value * 100)}%`;
}
