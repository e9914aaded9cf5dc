// Demo mode, call part: on a phone layout (`platform` naming android or ios)
// the call commands show the call inside the main window, through the events
// "incoming-call" and "call-inline"; elsewhere they leave everything as it is,
// since the desktop call window is the shell's. The demo's full-screen flag
// and the update status live here too.

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown | Promise<unknown>;
type Emit = (event: string, payload: unknown) => void;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const HOUR = 3_600_000;

/** Whether the `platform` switch asks for the phone layout. */
export const phoneSwitch = (platform: string): boolean => platform.includes('android') || platform.includes('ios');

export function createDemoCalls(platform: string, emit: Emit): Record<string, Handler> {
  const phone = phoneSwitch(platform);
  let inlineCall: string | null = null;
  let fullScreen = false;

  const showInline = (a: Args) => {
    if (!phone) return undefined;
    const conversation = String(a.conversation ?? '');
    inlineCall = conversation;
    emit('incoming-call', null);
    emit('call-inline', {
      conversation,
      title: String(a.title ?? ''),
      kind: String(a.kind ?? 'direct'),
      video: a.video === true,
      show: true,
    });
    return undefined;
  };

  return {
    call_open: showInline,
    call_accept: showInline,
    call_show: () => {
      if (inlineCall !== null) emit('call-inline', { conversation: inlineCall, show: true });
      return undefined;
    },
    call_close: () => {
      inlineCall = null;
      emit('call-state', null);
      return undefined;
    },
    call_decline: () => {
      emit('incoming-call', null);
      return undefined;
    },
    call_fullscreen: (a) => {
      fullScreen = typeof a.on === 'boolean' ? a.on : !fullScreen;
      return fullScreen;
    },
  };
}

/** The demo's update status: a newer version is offered, nothing is installed. */
export function createDemoUpdates(): Record<string, Handler> {
  const status = () => {
    const now = Date.now();
    return {
      supported: true,
      installed: '0.2.8',
      policy: 'user',
      available: { version: '0.2.9', severity: 'normal', notes: 'Faster start-up and clearer call statistics.' },
      status: 'idle',
      error: null,
      last_check: now,
      auto_at: now + 3.5 * HOUR,
    };
  };
  return {
    update_status: status,
    update_check: status,
    update_install: async () => {
      await sleep(1500);
      return undefined;
    },
  };
}
