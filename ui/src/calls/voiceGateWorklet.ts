// The voice gate as an audio-worklet processor, registered as "kor-voice-gate".
// It runs on the audio rendering thread; the page reaches it only through its port.

import { VoiceGateState } from './voiceGate';

declare const sampleRate: number;
declare function registerProcessor(name: string, ctor: unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

class VoiceGateProcessor extends AudioWorkletProcessor {
  private readonly state = new VoiceGateState();

  constructor() {
    super();
    this.port.onmessage = (e: MessageEvent) => this.state.message(e.data);
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    this.state.process(inputs[0], outputs[0], sampleRate);
    return true;
  }
}

registerProcessor('kor-voice-gate', VoiceGateProcessor);
