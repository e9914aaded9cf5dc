// Capture constraints and output settings taken from the preferences, and the
// list of the platform's media devices. The settings' device tests use the
// same constraints as a call.

import type { Prefs } from './prefs';

export interface MediaDeviceLists {
  audioInputs: MediaDeviceInfo[];
  audioOutputs: MediaDeviceInfo[];
  videoInputs: MediaDeviceInfo[];
  /** true once the platform reveals the devices' names (after a capture was allowed). */
  named: boolean;
}

export const NO_DEVICES: MediaDeviceLists = { audioInputs: [], audioOutputs: [], videoInputs: [], named: false };

export function micConstraints(prefs: Prefs): MediaTrackConstraints {
  return {
    ...(prefs.audio_input ? { deviceId: { exact: prefs.audio_input } } : {}),
    echoCancellation: prefs.echo_cancellation,
    noiseSuppression: prefs.noise_suppression,
    autoGainControl: prefs.auto_gain,
  };
}

export function cameraConstraints(prefs: Prefs): MediaTrackConstraints {
  const sd = prefs.video_quality === 'sd';
  return {
    ...(prefs.video_input ? { deviceId: { exact: prefs.video_input } } : {}),
    width: { ideal: sd ? 640 : 1280 },
    height: { ideal: sd ? 360 : 720 },
    frameRate: { max: 30 },
  };
}

/** Reads the platform's devices; a page without media devices, or a failing read, gives empty lists. */
export async function listMediaDevices(): Promise<MediaDeviceLists> {
  try {
    const all = await navigator.mediaDevices.enumerateDevices();
    const of = (kind: MediaDeviceKind) => all.filter((d) => d.kind === kind && d.deviceId !== '' && d.deviceId !== 'default');
    return {
      audioInputs: of('audioinput'),
      audioOutputs: of('audiooutput'),
      videoInputs: of('videoinput'),
      named: all.some((d) => d.label !== ''),
    };
  } catch {
    return NO_DEVICES;
  }
}

/** Whether media elements of this page can choose their output device. */
export function canChooseOutput(): boolean {
  return typeof HTMLMediaElement !== 'undefined' && 'setSinkId' in HTMLMediaElement.prototype;
}

/** Applies the output volume and, where the page can choose one, the output device to a media element. */
export function applyOutput(element: HTMLMediaElement, prefs: Prefs): void {
  element.volume = Math.min(100, Math.max(0, prefs.output_volume)) / 100;
  if (canChooseOutput()) {
    const sink = element as HTMLMediaElement & { setSinkId: (id: string) => Promise<void> };
    sink.setSinkId(prefs.audio_output).catch(() => undefined);
  }
}
