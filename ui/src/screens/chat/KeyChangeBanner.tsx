// The notice of an open conversation in which a member device changed its
// key: nothing is sent there until the user accepts the change, which the
// notice offers as one action.

import { useState } from 'react';
import { ShieldAlert } from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import { Button, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';

export function KeyChangeBanner({ conversation }: { conversation: string }) {
  const { t } = useI18n();
  const toast = useToast();
  const [busy, setBusy] = useState(false);

  const accept = async () => {
    setBusy(true);
    try {
      await UiBackend.acceptKeyChange(conversation);
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="cl-call cl-key-change" role="alert">
      <ShieldAlert size={18} aria-hidden="true" />
      <div className="cl-call-main">
        <strong>{t('chat.keyChange.title')}</strong>
        <span className="cl-call-sub">{t('chat.keyChange.detail')}</span>
      </div>
      <Button size="sm" variant="primary" loading={busy} onClick={() => void accept()}>
        {t('chat.keyChange.accept')}
      </Button>
    </div>
  );
}
