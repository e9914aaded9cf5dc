// The notice of an open conversation that holds a member device the user
// has not accepted (a new device, or a device under a new key): nothing is
// sent there until the user accepts or removes it. Each held device is named
// with its member, when it appeared and its fingerprint, and is accepted or
// removed on its own; a removal is asked once more before it is made. The
// notice reads out one short sentence (whose devices and how many) when a
// held device first shows in a conversation, not on every visit, never its
// list; after one device is settled, the focus goes on to the next one's
// button.

import { useEffect, useId, useRef, useState } from 'react';
import { ShieldAlert } from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { ConversationSummary, MemberDevice } from '../../backend/types';
import { Button, useToast } from '../../components';
import { useAnnounce } from '../../components/announce';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { isolate, quoteName, type TFunction } from '../../i18n/i18n';
import { DeviceLine, isHeld, useMemberDevices } from './MemberDevices';

/** The sentence read out for the held devices: how many, and whose. */
export function heldSentence(t: TFunction, lang: string, held: MemberDevice[]): string {
  const names = [...new Set(held.map((d) => d.display_name || '?'))].map(isolate);
  const list = new Intl.ListFormat(lang, { type: 'conjunction' }).format(names);
  return held.length === 1
    ? t('chat.keyChange.announceOne', { names: list })
    : t('chat.keyChange.announceMany', { n: held.length, names: list });
}

/** Where the focus goes once `settled` leaves the list: the next held device, else the one before. */
export function nextHeld(held: MemberDevice[], settled: MemberDevice): MemberDevice | null {
  const at = held.findIndex((d) => d.identity === settled.identity && d.fingerprint === settled.fingerprint);
  const rest = held.filter((_, i) => i !== at);
  if (rest.length === 0) return null;
  return rest[Math.min(Math.max(at, 0), rest.length - 1)];
}

const deviceKey = (d: MemberDevice) => `${d.identity} ${d.fingerprint}`;
// The held devices read out so far, by conversation: opening the
// conversation again does not read the sentence again.
const toldHeld = new Set<string>();
type Action = 'accept' | 'remove';
const ACTIONS = [
  { action: 'accept', variant: 'primary', text: 'chat.keyChange.accept', label: 'chat.keyChange.acceptDevice' },
  { action: 'remove', variant: 'danger', text: 'chat.keyChange.remove', label: 'chat.keyChange.removeDevice' },
] as const;

export function KeyChangeBanner({ conv }: { conv: ConversationSummary }) {
  const { t, lang } = useI18n();
  const toast = useToast();
  const announce = useAnnounce();
  // The device being settled, and how.
  const [busy, setBusy] = useState<{ key: string; action: Action } | null>(null);
  const { devices, reload } = useMemberDevices(conv, true);
  const held = (devices ?? []).filter(isHeld);
  const titleId = useId();
  const rootRef = useRef<HTMLElement>(null);
  // The device whose button takes the focus next.
  const focusNext = useRef<{ key: string; action: Action } | null>(null);

  const heldKeys = held.map(deviceKey).join('\n');
  useEffect(() => {
    const told = (d: MemberDevice) => `${conv.id}\n${deviceKey(d)}`;
    if (!held.some((d) => !toldHeld.has(told(d)))) return;
    for (const d of held) toldHeld.add(told(d));
    announce(heldSentence(t, lang, held));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- read out once per new held device
  }, [heldKeys]);

  useEffect(() => {
    const next = focusNext.current;
    const root = rootRef.current;
    if (!next || !root || !held.some((d) => deviceKey(d) === next.key)) return;
    focusNext.current = null;
    const target = [...root.querySelectorAll<HTMLButtonElement>(`button[data-action="${next.action}"]`)].find(
      (b) => b.dataset.device === next.key,
    );
    target?.focus();
  });

  const settle = async (d: MemberDevice, action: Action) => {
    if (busy) return;
    setBusy({ key: deviceKey(d), action });
    try {
      if (action === 'accept') await UiBackend.acceptKeyChange(conv.id, d.identity, d.fingerprint);
      else await UiBackend.removeHeldDevice(conv.id, d.identity, d.fingerprint);
      const next = nextHeld(held, d);
      // The next device's button of the same kind; with none left, the composer.
      focusNext.current = next ? { key: deviceKey(next), action } : null;
      if (!next) document.querySelector<HTMLElement>('.cl-composer-area')?.focus();
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    } finally {
      setBusy(null);
      reload();
    }
  };

  // Accepted or removed elsewhere, nothing is left to check: no empty notice.
  if (held.length === 0) return null;
  return (
    <section ref={rootRef} className="cl-call cl-key-change" aria-labelledby={titleId}>
      <ShieldAlert size={18} aria-hidden="true" />
      <div className="cl-call-main">
        <strong id={titleId}>{t('chat.keyChange.title')}</strong>
        <span className="cl-call-sub">{t('chat.keyChange.detail')}</span>
        <ul className="cl-held-devices">
          {held.map((d) => (
            <HeldDevice
              key={deviceKey(d)}
              device={d}
              busy={busy?.key === deviceKey(d) ? busy.action : null}
              onSettle={(a) => void settle(d, a)}
            />
          ))}
        </ul>
      </div>
    </section>
  );
}

function HeldDevice({
  device,
  busy,
  onSettle,
}: {
  device: MemberDevice;
  busy: Action | null;
  onSettle: (action: Action) => void;
}) {
  const { t } = useI18n();
  const printId = useId();
  const askId = useId();
  // A device goes by the name it was given, where it has one.
  const names = { name: isolate(device.display_name || '?'), device: quoteName(t, device.name || device.device_id || '?') };
  const key = deviceKey(device);
  // A removal waits for its confirmation; the focus starts on "Cancel", so a
  // key pressed twice removes nothing.
  const [asking, setAsking] = useState(false);
  const askRef = useRef<HTMLSpanElement>(null);
  const removeRef = useRef<HTMLElement | null>(null);
  useEffect(() => {
    if (asking) askRef.current?.querySelector<HTMLButtonElement>('button[data-action="cancel-remove"]')?.focus();
  }, [asking]);
  const cancel = () => {
    setAsking(false);
    removeRef.current?.focus();
  };
  return (
    <li>
      <DeviceLine device={device} fingerprintId={printId} />
      <span className="cl-held-actions">
        {ACTIONS.map(({ action, variant, text, label }) => (
          <Button
            key={action}
            size="sm"
            variant={variant}
            loading={busy === action}
            data-action={action}
            data-device={key}
            aria-label={t(label, names)}
            aria-describedby={printId}
            aria-expanded={action === 'remove' ? asking : undefined}
            onClick={(e) => {
              if (action !== 'remove') return onSettle(action);
              removeRef.current = e.currentTarget;
              setAsking(true);
            }}
          >
            {t(text)}
          </Button>
        ))}
      </span>
      {asking && (
        <span ref={askRef} className="cl-held-confirm" role="group" aria-labelledby={askId}>
          <span id={askId}>{t('chat.keyChange.confirmRemove', names)}</span>
          <Button
            size="sm"
            variant="danger"
            loading={busy === 'remove'}
            data-action="confirm-remove"
            data-device={key}
            onClick={() => onSettle('remove')}
          >
            {t('chat.keyChange.confirmRemoveButton')}
          </Button>
          <Button size="sm" data-action="cancel-remove" onClick={cancel}>
            {t('action.cancel')}
          </Button>
        </span>
      )}
    </li>
  );
}
