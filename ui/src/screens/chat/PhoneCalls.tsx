// Phone layout of the main window: an incoming call shows as an overlay at the
// top, and the call itself runs in a view over the whole window, which the
// user can minimise to the conversations while the call goes on.

import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import type { Prefs } from '../../app/prefs';
import type { IncomingRoute } from '../../app/routes';
import { UiBackend } from '../../backend/UiBackend';
import { useAnnounce } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { isolate } from '../../i18n/i18n';
import { CallWindow, IncomingWindow } from '../CallWindows';
import { nextInline, readIncoming, type InlineCall } from './phoneCall';

export function PhoneCalls({ prefs, onCover }: { prefs: Prefs; onCover: (covered: boolean) => void }) {
  const { t } = useI18n();
  const announce = useAnnounce();
  const [incoming, setIncoming] = useState<IncomingRoute | null>(null);
  const [inline, setInline] = useState<InlineCall | null>(null);
  const viewRef = useRef<HTMLElement>(null);

  useEffect(() => {
    // A call may already ring when the window loads or comes back to the front.
    const ask = () =>
      UiBackend.callRinging().then(
        (v) => {
          const ringing = readIncoming(v);
          if (ringing) setIncoming(ringing);
        },
        () => undefined,
      );
    void ask();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void ask();
    };
    document.addEventListener('visibilitychange', onVisible);
    const unlisten = [
      UiBackend.listen('incoming-call', (p) => setIncoming(readIncoming(p))),
      UiBackend.listen('call-inline', (p) => setInline((cur) => nextInline(cur, p))),
      // the call ended: its view goes
      UiBackend.listen('call-state', (p) => {
        if (p === null) setInline(null);
      }),
    ];
    return () => {
      document.removeEventListener('visibilitychange', onVisible);
      for (const u of unlisten) u();
    };
  }, []);

  useEffect(() => {
    if (!incoming) return;
    announce(
      incoming.kind === 'direct'
        ? t('call.incomingDirect', { name: isolate(incoming.from) })
        : t('call.incomingChannel', { name: isolate(incoming.from), title: isolate(incoming.title) }),
    );
  }, [incoming, announce, t]);

  const shown = inline?.shown === true;
  const focusBefore = useRef<HTMLElement | null>(null);
  useEffect(() => {
    onCover(shown);
    if (!shown) return;
    // the keyboard goes on inside the call view while it covers the window
    const active = document.activeElement;
    focusBefore.current = active instanceof HTMLElement && !viewRef.current?.contains(active) ? active : null;
    viewRef.current?.focus();
  }, [shown, onCover]);
  useEffect(() => () => onCover(false), [onCover]);

  const minimize = useCallback(() => {
    // the conversations come back in reach at once, so the focus can return where it was
    const back = focusBefore.current;
    focusBefore.current = null;
    flushSync(() => {
      onCover(false);
      setInline((cur) => (cur ? { ...cur, shown: false } : cur));
    });
    if (back?.isConnected) {
      back.focus();
      return;
    }
    // what had the focus is gone (the incoming call's buttons): the conversation list takes it
    const conv = document.querySelector<HTMLElement>('.cl-conv.active') ?? document.querySelector<HTMLElement>('.cl-conv');
    if (conv) conv.focus();
    else if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  }, [onCover]);

  return (
    <>
      {inline && (
        <section
          ref={viewRef}
          className="cl-inline-call"
          hidden={!inline.shown}
          aria-label={inline.route.title || t('call.incoming')}
          tabIndex={-1}
        >
          <CallWindow key={inline.route.conversation} call={inline.route} prefs={prefs} onMinimize={minimize} />
        </section>
      )}
      {incoming && (
        <div className="cl-incoming-overlay" role="region" aria-label={t('call.incoming')}>
          <IncomingWindow call={incoming} landmark={false} />
        </div>
      )}
    </>
  );
}
