// The choice between sharing a whole screen and one window.

import { AppWindow, Monitor } from 'lucide-react';
import { Modal } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import type { ShareSurface } from '../../calls/types';

export function SharePicker({ open, onClose, onPick }: { open: boolean; onClose: () => void; onPick: (s: ShareSurface) => void }) {
  const { t } = useI18n();
  const choice = (surface: ShareSurface, icon: React.ReactNode, title: string, desc: string) => (
    <button type="button" className="cw-share-choice" onClick={() => onPick(surface)}>
      {icon}
      <span>
        <strong>{title}</strong>
        <span className="kv-hint">{desc}</span>
      </span>
    </button>
  );
  return (
    <Modal open={open} onClose={onClose} width={560} title={t('call.shareTitle')} description={t('call.shareHint')}>
      <div className="cw-share-choices">
        {choice('monitor', <Monitor size={28} aria-hidden="true" />, t('call.shareScreen'), t('call.shareScreenDesc'))}
        {choice('window', <AppWindow size={28} aria-hidden="true" />, t('call.shareWindow'), t('call.shareWindowDesc'))}
      </div>
    </Modal>
  );
}
