// The native shell's IPC bridge as the page sees it. The shell puts this object
// on the window as `__KOR__` before the page's scripts run; without it the page
// runs in demo mode.

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface KorBridge {
  /** Invokes a command; resolves with its JSON result (or raw bytes), rejects with its error value. */
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  /** Registers a page function the shell may call later; answers its numeric handle. */
  registerReceiver(callback: (message: unknown) => void, once?: boolean): number;
}

/** The shell's built-in event commands. */
export const EVENT_LISTEN = 'shell:event.listen';
export const EVENT_UNLISTEN = 'shell:event.unlisten';
export const EVENT_EMIT = 'shell:event.emit';

declare global {
  interface Window {
    __KOR__?: KorBridge;
    korDemoEmit?: (event: string, payload?: unknown) => void;
  }
}

/** The bridge object when the window carries one; looked up at every call. */
export function shellBridge(): KorBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const b = window.__KOR__;
  if (b && typeof b === 'object' && typeof b.invoke === 'function') return b;
  return undefined;
}
