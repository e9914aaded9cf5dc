// The small window of an incoming call: who calls, decline (or ignore) and
// answer (or join). The native side rings and closes the window.

import { useEffect, useRef, useState } from 'react';
import { Phone, PhoneOff } from 'lucide-react';
import type { IncomingRoute } from '../../app/routes';
import { errorString, UiBackend } from '../../backend/UiBackend';
import { Avatar, Button } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { useErrorText } from '../common';
import { isolate } from '../../i18n/i18n';
import { incomingRing, playRingPattern } from '../../calls/ring';
import { logCall } from '../../calls/log';

const VIBRATION = [400, 200, 400];

/** Phone builds ring in the page: the tone and the vibration, every 3 s. */
function usePhoneRing(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    const stop = playRingPattern(incomingRing);
    const vibrate = () => navigator.vibrate?.(VIBRATION);
    vibrate();
    const timer = setInterval(vibrate, incomingRing.every * 1000);
    return () => {
      stop();
      clearInterval(timer);
      navigator.vibrate?.(0);
    };
  }, [active]);
}

/**
 * The incoming call: in a window of its own it is the window's main landmark;
 * shown inside another window (`landmark` false), that window holds it.
 */
export function IncomingWindow({ call, phone = false, landmark = true }: { call: IncomingRoute; phone?: boolean; landmark?: boolean }) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errorText = useErrorText();
  // The own user took the call on another device: the native side closes
  // this window a moment later.
  const [elsewhere, setElsewhere] = useState(false);
  useEffect(
    () =>
      UiBackend.listen('call-event', (p) => {
        const event = p as { type?: unknown; conversation?: unknown } | null;
        if (event?.type === 'answered' && event.conversation === call.conversation) setElsewhere(true);
      }),
    [call.conversation],
  );
  // In a window of its own, the window stays off the screen until its
  // buttons are here to take a click: it asks to be shown now.
  useEffect(() => {
    if (landmark) UiBackend.callShow().catch(() => undefined);
  }, [landmark]);
  const direct = call.kind === 'direct';
  usePhoneRing(phone && direct && !busy && !elsewhere);

  const act = async (action: 'decline' | 'answer') => {
    setBusy(true);
    setError(null);
    try {
      if (action === 'decline') await UiBackend.callDecline(call.conversation);
      else await UiBackend.callAccept(call.conversation, call.title || call.from, call.kind);
    } catch (e) {
      const err = errorString(e);
      logCall(`incoming: ${action} failed: ${err}`);
      setError(err);
      setBusy(false);
    }
  };

  // The buttons going (answered elsewhere) or turning off (an answer on its
  // way) would leave the focus on the page: it moves to the sentence, which
  // is read out as it changes.
  const sentence = useRef<HTMLParagraphElement>(null);
  const actions = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!elsewhere && !busy) return;
    const active = document.activeElement;
    const lost = !active || active === document.body || active.tagName === 'MAIN' || !!actions.current?.contains(active);
    if (lost) sentence.current?.focus();
  }, [elsewhere, busy]);

  const Root = landmark ? 'main' : 'div';
  // The text takes the whole width above the buttons, so that a long name or
  // any state's sentence shows whole.
  return (
    <Root className="cl-incoming" data-drag-region="">
      <div className="cl-incoming-head" data-drag-region="">
        <Avatar name={call.from} size={40} />
        <div className="cl-incoming-main" data-drag-region="">
          <h1 className="cl-incoming-title">{t('call.incoming')}</h1>
          <p className="cl-incoming-sentence" role="status" tabIndex={-1} ref={sentence}>
            {elsewhere
              ? t('call.answeredElsewhere')
              : direct
                ? t('call.incomingDirect', { name: isolate(call.from) })
                : t('call.incomingChannel', { name: isolate(call.from), title: isolate(call.title) })}
          </p>
        </div>
      </div>
      <p className="cl-incoming-error" role="alert">
        {errorText(error) ?? ''}
      </p>
      {!elsewhere && (
        <div className="cl-incoming-actions" ref={actions}>
          <Button variant="danger" disabled={busy} icon={<PhoneOff size={16} aria-hidden="true" />} onClick={() => act('decline')}>
            {direct ? t('call.decline') : t('call.ignore')}
          </Button>
          <Button
            variant="primary"
            className="cl-answer"
            disabled={busy}
            icon={<Phone size={16} aria-hidden="true" />}
            onClick={() => act('answer')}
          >
            {direct ? t('call.answer') : t('call.join')}
          </Button>
        </div>
      )}
    </Root>
  );
}
