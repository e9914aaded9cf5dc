// Demo mode, call part: on a phone layout (`platform` naming android or ios)
// the call commands show the call inside the main window, through the events
// "incoming-call" and "call-inline"; elsewhere they leave everything as it is,
// since the desktop call window is the shell's. The demo's full-screen flag
// lives here too.

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown | Promise<unknown>;
type Emit = (event: string, payload: unknown) => void;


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

