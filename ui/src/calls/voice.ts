// The microphone chain of a call: a high-pass filter and the voice gate in
// front of the sender, switched in and out with noise suppression without
// renegotiation (the sender always sends the chain's output track).

import gateUrl from './voiceGateWorklet?worker&url';

export class VoiceChain {
  private constructor(
    readonly ctx: AudioContext,
    readonly source: MediaStreamAudioSourceNode,
    readonly filter: BiquadFilterNode,
    readonly gate: AudioWorkletNode,
    readonly out: MediaStreamAudioDestinationNode,
    private on: boolean,
  ) {
    this.wire();
  }

  /** The chain for a microphone stream, or null when the page has no audio worklets. */
  static async create(mic: MediaStream, enabled: boolean): Promise<VoiceChain | null> {
    if (typeof AudioWorkletNode === 'undefined') return null;
    const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
    try {
      await ctx.audioWorklet.addModule(gateUrl);
      if (ctx.state !== 'running') await ctx.resume().catch(() => undefined);
      if (ctx.state !== 'running') throw new Error(`audio context ${ctx.state}`);
      const source = ctx.createMediaStreamSource(mic);
      const filter = ctx.createBiquadFilter();
      filter.type = 'highpass';
      filter.frequency.value = 90;
      filter.Q.value = 0.7;
      const gate = new AudioWorkletNode(ctx, 'kor-voice-gate', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
      });
      const out = ctx.createMediaStreamDestination();
      out.channelCount = 1;
      return new VoiceChain(ctx, source, filter, gate, out, enabled);
    } catch (e) {
      await ctx.close().catch(() => undefined);
      throw e;
    }
  }

  get track(): MediaStreamTrack {
    return this.out.stream.getAudioTracks()[0];
  }

  get enabled(): boolean {
    return this.on;
  }

  private wire(): void {
    for (const node of [this.source, this.filter, this.gate]) {
      try {
        node.disconnect();
      } catch {
        // not connected
      }
    }
    if (this.on) {
      this.source.connect(this.filter);
      this.filter.connect(this.gate);
      this.gate.connect(this.out);
    } else {
      this.source.connect(this.out);
    }
  }

  setEnabled(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    this.gate.port.postMessage({ enabled: on });
    this.wire();
  }

  close(): void {
    try {
      this.source.disconnect();
    } catch {
      // already gone
    }
    this.track?.stop();
    this.ctx.close().catch(() => undefined);
  }
}
