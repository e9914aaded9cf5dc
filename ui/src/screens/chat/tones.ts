// The message blip, made with Web Audio: two short sine notes. Every failure
// (no audio support, a context that cannot start) is silent.

import type { Prefs } from '../../app/prefs';

// A context is closed once its notes have played: an open one keeps the web
// view's audio output (its thread, buffers and media pipeline) running.
const BLIP_CLOSE_MS = 1000;

let blipContext: AudioContext | null = null;
let blipCloser: ReturnType<typeof setTimeout> | null = null;

function closeBlipContextLater(): void {
  if (blipCloser) clearTimeout(blipCloser);
  blipCloser = setTimeout(() => {
    blipCloser = null;
    const ctx = blipContext;
    blipContext = null;
    ctx?.close().catch(() => undefined);
  }, BLIP_CLOSE_MS);
}

export function playMessageBlip(): void {
  try {
    const Ctor: typeof AudioContext | undefined =
      globalThis.AudioContext ?? (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Ctor) return;
    if (!blipContext) blipContext = new Ctor();
    const ctx = blipContext;
    closeBlipContextLater();
    ctx.resume().catch(() => undefined);
    const t = ctx.currentTime;
    [880, 1318.5].forEach((freq, index) => {
      const s = t + 0.12 * index;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, s);
      gain.gain.exponentialRampToValueAtTime(0.12, s + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, s + 0.35);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(s);
      osc.stop(s + 0.4);
    });
  } catch {
    // no tone
  }
}

export interface PageFocus {
  visible: boolean;
  focused: boolean;
}

function pageFocus(): PageFocus {
  if (typeof document === 'undefined') return { visible: false, focused: false };
  return { visible: document.visibilityState === 'visible', focused: document.hasFocus() };
}

/** Whether new messages of an "incoming" event call for the blip. */
export function wantsBlip(notices: unknown, selected: string | null, prefs: Pick<Prefs, 'sounds'>, page: PageFocus): boolean {
  if (!page.visible || !page.focused || !prefs.sounds || !Array.isArray(notices)) return false;
  return notices.some((n) => n && typeof n === 'object' && (n as { conversation?: unknown }).conversation !== selected);
}

export function blipForIncoming(notices: unknown, selected: string | null, prefs: Pick<Prefs, 'sounds'>): void {
  if (wantsBlip(notices, selected, prefs, pageFocus())) playMessageBlip();
}
