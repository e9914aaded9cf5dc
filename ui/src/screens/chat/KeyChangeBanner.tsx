// The notice of an open conversation that holds a member device the user
// has not accepted (a new device, or a device under a new key): nothing is
// sent there until the user accepts it. Each held device is named with its
// member, when it appeared and its fingerprint, and is accepted on its own.

import { useState } from 'react';
import { ShieldAlert } from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { ConversationSummary, MemberDevice } from '../../backend/types';
import { Button, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { isolate } from '../../i18n/i18n';
import { DeviceLine, isHeld, useMemberDevices } from './MemberDevices';

export function KeyChangeBanner({ conv }: { conv: ConversationSummary }) {
  const { t } = useI18n();
  const toast = useToast();
  const [busy, setBusy] = useState<string | null>(null);
  const { devices, reload } = useMemberDevices(conv, true);
  const held = (devices ?? []).filter(isHeld);

  const accept = async (d: MemberDevice) => {
    setBusy(d.identity);
    try {
      await UiBackend.acceptKeyChange(conv.id, d.identity, d.fingerprint);
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    } finally {
      setBusy(null);
      reload();
    }
  };

  return (
    <div className="cl-call cl-key-change" role="alert">
      <ShieldAlert size={18} aria-hidden="true" />
      <div className="cl-call-main">
        <strong>{t('chat.keyChange.title')}</strong>
        <span className="cl-call-sub">{t('chat.keyChange.detail')}</span>
        {held.length > 0 && (
          <ul className="cl-held-devices">
            {held.map((d) => (
              <li key={`${d.identity} ${d.fingerprint}`}>
                <DeviceLine device={d} />
                <Button
                  size="sm"
                  variant="primary"
                  loading={busy === d.identity}
                  aria-label={t('chat.keyChange.acceptDevice', {
                    name: isolate(d.display_name || '?'),
                    device: isolate(d.device_id || '?'),
                  })}
                  onClick={() => void accept(d)}
                >
                  {t('chat.keyChange.accept')}
                </Button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
