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

/** Whether the platform knows the voice-isolation constraint. */
function hasVoiceIsolation(): boolean {
  try {
    const supported = navigator.mediaDevices?.getSupportedConstraints?.() as Record<string, boolean> | undefined;
    return supported?.voiceIsolation === true;
  } catch {
    return false;
  }
}

// A chosen device is asked for as an ideal: when it is gone, the system's
// default serves instead of failing the call.
export function micConstraints(prefs: Prefs): MediaTrackConstraints {
  return {
    ...(prefs.audio_input ? { deviceId: { ideal: prefs.audio_input } } : {}),
    echoCancellation: prefs.echo_cancellation,
    noiseSuppression: prefs.noise_suppression,
    autoGainControl: prefs.auto_gain,
    ...(hasVoiceIsolation() ? { voiceIsolation: prefs.noise_suppression } : {}),
  };
}

export function cameraConstraints(prefs: Prefs): MediaTrackConstraints {
  const sd = prefs.video_quality === 'sd';
  return {
    ...(prefs.video_input ? { deviceId: { ideal: prefs.video_input } } : {}),
    width: { ideal: sd ? 640 : 1280 },
    height: { ideal: sd ? 360 : 720 },
    frameRate: { ideal: 30, max: 30 },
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

/**
 * Applies the output volume and, where the page can choose one and a device
 * is set, the output device to a media element; a refused device is ignored.
 */
export async function applyOutput(element: HTMLMediaElement, prefs: Prefs): Promise<void> {
  element.volume = Math.min(100, Math.max(0, prefs.output_volume)) / 100;
  if (canChooseOutput() && prefs.audio_output) {
    const sink = element as HTMLMediaElement & { setSinkId: (id: string) => Promise<void> };
    await sink.setSinkId(prefs.audio_output).catch(() => undefined);
  }
}

/** Capture constraints of a screen share. */
export function screenConstraints(prefs: Prefs, surface: 'monitor' | 'window'): MediaStreamConstraints {
  const motion = prefs.screen_content === 'motion';
  return {
    video: { displaySurface: surface, frameRate: { ideal: motion ? 30 : 15 } } as MediaTrackConstraints,
    audio: false,
  };
}
