// The voice gate: lowers the microphone between words. It follows the room's
// background as the quietest moment of the last two seconds and lets the
// sound through at full level only while it rises well above that; closed,
// it attenuates instead of cutting, so the line never sounds dead.

export const SUB = 0.25;
export const SUBS = 8;
export const OPEN = 2;
export const MIN_LEVEL = 0.003;
export const CLOSED = 0.08;
export const HOLD = 0.35;
export const ATTACK = 0.004;
export const RELEASE = 0.15;
const FLOOR_MIN = 1e-5;
const RMS_BIAS = 1e-9;

export class VoiceGateState {
  enabled = true;
  gain = 1;
  hold = 0;
  mins: number[] = [];
  subMin = Infinity;
  subTime = 0;
  floor = 0.001;

  /** A port message: a boolean `enabled` switches gating; anything else is ignored. */
  message(data: unknown): void {
    if (data && typeof data === 'object' && typeof (data as { enabled?: unknown }).enabled === 'boolean') {
      this.enabled = (data as { enabled: boolean }).enabled;
    }
  }

  /** Processes one render block of the first input into the first output. */
  process(input: Float32Array[] | undefined, output: Float32Array[] | undefined, sampleRate: number): void {
    if (!input || !output || input.length === 0 || output.length === 0) return;
    const n = input[0].length;
    if (n === 0) return;
    const block = n / sampleRate;
    let sum = 0;
    for (const channel of input) for (let i = 0; i < n; i++) sum += channel[i] * channel[i];
    const rms = Math.sqrt(sum / (n * input.length)) + RMS_BIAS;

    this.subMin = Math.min(this.subMin, rms);
    this.subTime += block;
    if (this.subTime >= SUB) {
      this.mins.push(this.subMin);
      while (this.mins.length > SUBS) this.mins.shift();
      this.subMin = Infinity;
      this.subTime = 0;
      this.floor = Math.max(FLOOR_MIN, Math.min(...this.mins));
    }

    let target = 1;
    if (this.enabled) {
      if (rms > Math.max(this.floor * OPEN, MIN_LEVEL)) this.hold = HOLD;
      else this.hold -= block;
      target = this.hold > 0 ? 1 : CLOSED;
    }

    const tau = target > this.gain ? ATTACK : RELEASE;
    const g0 = this.gain;
    const g1 = g0 + (target - g0) * (1 - Math.exp(-block / tau));
    this.gain = g1;

    for (let c = 0; c < output.length; c++) {
      const src = input[Math.min(c, input.length - 1)];
      const dst = output[c];
      for (let i = 0; i < n; i++) dst[i] = src[i] * (g0 + ((g1 - g0) * i) / n);
    }
  }
}
