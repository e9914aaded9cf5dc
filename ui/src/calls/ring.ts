// Ring tones made with Web Audio: the ringback the caller of a direct call
// hears while nobody has answered, and the incoming ring of phone builds.
// Notes are scheduled on the audio clock one second ahead, refilled four times
// a second, so a late timer never breaks the rhythm. Every failure is silent.

export interface RingPattern {
  /** (frequency in Hz, start offset in seconds within one repetition) */
  notes: Array<[number, number]>;
  /** repetition period, seconds */
  every: number;
}

export const incomingRing: RingPattern = {
  notes: [
    [659.25, 0],
    [830.61, 0.14],
    [987.77, 0.28],
    [1318.51, 0.42],
    [987.77, 0.9],
    [1318.51, 1.04],
  ],
  every: 3,
};

export const ringback: RingPattern = {
  notes: [
    [523.25, 0],
    [783.99, 0.32],
  ],
  every: 3.5,
};

/** Schedules one repetition: per note a fundamental and a quieter fourth harmonic. */
export function scheduleRingNotes(ctx: BaseAudioContext, node: AudioNode, notes: RingPattern['notes'], start: number, level: number): void {
  for (const [f, offset] of notes) {
    const v = start + offset;
    for (const [freq, peak, decay, stop] of [
      [f, level, 0.9, 0.95],
      [4 * f, 0.18 * level, 0.25, 0.3],
    ]) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, v);
      gain.gain.exponentialRampToValueAtTime(peak, v + 0.012);
      gain.gain.exponentialRampToValueAtTime(0.0001, v + decay);
      osc.connect(gain);
      gain.connect(node);
      osc.start(v);
      osc.stop(v + stop);
    }
  }
}

/** Starts a ring loop; the answer stops it (echoes included). */
export function playRingPattern(pattern: RingPattern, level = 0.16): () => void {
  let ctx: AudioContext;
  try {
    const Ctor = globalThis.AudioContext;
    if (!Ctor) return () => undefined;
    ctx = new Ctor();
  } catch {
    return () => undefined;
  }
  let timer: ReturnType<typeof setInterval> | null = null;
  try {
    const master = ctx.createGain();
    master.gain.value = 1;
    master.connect(ctx.destination);
    const delay = ctx.createDelay(1);
    delay.delayTime.value = 0.18;
    const feedback = ctx.createGain();
    feedback.gain.value = 0.22;
    master.connect(delay);
    delay.connect(ctx.destination);
    delay.connect(feedback);
    feedback.connect(delay);
    let next = ctx.currentTime + 0.05;
    const fill = () => {
      try {
        if (ctx.state === 'suspended') ctx.resume().catch(() => undefined);
        next = Math.max(next, ctx.currentTime + 0.05);
        while (next < ctx.currentTime + 1) {
          scheduleRingNotes(ctx, master, pattern.notes, next, level);
          next += pattern.every;
        }
      } catch {
        // no tone
      }
    };
    ctx.resume().catch(() => undefined);
    fill();
    timer = setInterval(fill, 250);
  } catch {
    // no tone
  }
  return () => {
    if (timer) clearInterval(timer);
    ctx.close().catch(() => undefined);
  };
}
