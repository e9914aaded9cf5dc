// The devices of a conversation's group as this computer knows them: each
// member's devices with the fingerprint both people read to each other and
// whether it is accepted, loaded again whenever the conversation changes,
// and the dialog that lists them from the conversation's header, with the
// devices the user removed, each of which can be taken back.

import { useCallback, useEffect, useState } from 'react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { ConversationSummary, MemberDevice } from '../../backend/types';
import { Badge, Button, Modal, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { isolate, quoteName } from '../../i18n/i18n';

/** Removed by the user, or by its owner's other device: it waits for nobody and goes before anything is sent. */
const isRemoved = (d: MemberDevice) => d.state === 'removed' || d.state === 'owner_removed';
export const isHeld = (d: MemberDevice) => d.state !== 'this_device' && d.state !== 'accepted' && !isRemoved(d);

/** The group's devices, or null before the first answer; `reload` asks again. */
export function useMemberDevices(conv: ConversationSummary, enabled: boolean) {
  const [devices, setDevices] = useState<MemberDevice[] | null>(null);
  const [asked, setAsked] = useState(0);
  const reload = useCallback(() => setAsked((n) => n + 1), []);
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    UiBackend.memberDevices(conv.id)
      .then((list) => {
        if (live) setDevices(list);
      })
      .catch(() => {
        if (live) setDevices([]);
      });
    return () => {
      live = false;
    };
  }, [conv, enabled, asked]);
  return { devices, reload };
}

/** The fingerprint as its groups, read out one group at a time. */
export function Fingerprint({ value, id }: { value: string; id?: string }) {
  const { t } = useI18n();
  const groups = value.split(' ');
  return (
    <span className="cl-fingerprint-line" id={id}>
      <span className="cl-fingerprint-label">{t('chat.devices.fingerprint')}</span>{' '}
      <code className="cl-fingerprint" aria-label={groups.join(', ')}>
        <span className="cl-fingerprint-half">{groups.slice(0, 3).join(' ')}</span>
        {groups.length > 3 && (
          <>
            {' '}
            <span className="cl-fingerprint-half">{groups.slice(3).join(' ')}</span>
          </>
        )}
      </code>
    </span>
  );
}

/**
 * One device: its member, its id (and the name its owner gave it, when known),
 * where it stands and its fingerprint (`fingerprintId`: the id of the
 * fingerprint's line, for the controls it describes).
 */
export function DeviceLine({ device, fingerprintId }: { device: MemberDevice; fingerprintId?: string }) {
  const { t, formatDate } = useI18n();
  const names = { name: isolate(device.display_name || '?'), device: quoteName(t, device.device_id || '?') };
  const label = device.name ? quoteName(t, device.name) : null;
  let state: string;
  if (device.state === 'this_device') state = t('chat.devices.thisDevice');
  else if (device.state === 'accepted') state = t('chat.devices.accepted');
  else if (device.state === 'removed') state = t('chat.devices.removed', { when: formatDate(device.since) });
  else if (device.state === 'owner_removed')
    state = t('chat.devices.ownerRemoved', { name: names.name, when: formatDate(device.since) });
  else
    state = t(device.state === 'key_changed' ? 'chat.devices.changedKey' : 'chat.devices.newDevice', {
      when: formatDate(device.since),
    });
  return (
    <span className="cl-device-line">
      <span className="cl-device-name">
        {label ? t('chat.devices.namedDeviceOf', { ...names, label }) : t('chat.devices.deviceOf', names)}
      </span>{' '}
      <Badge
        tone={
          isRemoved(device)
            ? 'neutral'
            : isHeld(device)
              ? 'warning'
              : device.state === 'this_device'
                ? 'info'
                : 'success'
        }
      >
        {state}
      </Badge>
      <Fingerprint value={device.fingerprint} id={fingerprintId} />
    </span>
  );
}

/** Every device of the conversation's group, with what can be checked about it. */
export function DevicesDialog({ conv, open, onClose }: { conv: ConversationSummary; open: boolean; onClose: () => void }) {
  const { t } = useI18n();
  const toast = useToast();
  const { devices, reload } = useMemberDevices(conv, open);
  const [busy, setBusy] = useState<string | null>(null);
  const takeBack = async (d: MemberDevice) => {
    if (busy) return;
    setBusy(d.identity);
    try {
      await UiBackend.takeBackDevice(d.identity);
      toast('success', t('chat.devices.takenBack', { name: isolate(d.display_name || '?'), device: isolate(d.name || d.device_id || '?') }));
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    } finally {
      setBusy(null);
      reload();
    }
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title={t('chat.devices.title')}
      description={t('chat.devices.detail')}
      footer={<Button onClick={onClose}>{t('action.close')}</Button>}
    >
      {devices === null ? null : devices.length === 0 ? (
        <p className="cl-dialog-text">{t('chat.devices.none')}</p>
      ) : (
        <ul className="cl-device-list">
          {devices.map((d) => (
            <li key={`${d.identity} ${d.fingerprint}`}>
              <DeviceLine device={d} />
              {d.state === 'removed' && (
                <Button
                  size="sm"
                  loading={busy === d.identity}
                  aria-label={t('chat.devices.takeBackDevice', {
                    name: isolate(d.display_name || '?'),
                    device: quoteName(t, d.name || d.device_id || '?'),
                  })}
                  onClick={() => void takeBack(d)}
                >
                  {t('chat.devices.takeBack')}
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}
