// The strip at the top of the conversation pane while an update is offered:
// what is offered or happening, and the button that installs it.

import { ArrowUp, ShieldAlert } from 'lucide-react';
import { Button, joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { isPhone } from '../../i18n/i18n';
import { useUpdateInstall, useUpdateStatus } from '../useUpdate';
import { bannerView } from '../updateView';

export function UpdateBanner() {
  const { t, lang } = useI18n();
  const [status] = useUpdateStatus();
  const { busy, install } = useUpdateInstall();
  const view = bannerView(status, busy, { t, lang, phone: isPhone });
  if (!view) return null;
  return (
    <div className={joinClasses('cl-update', view.alarming && 'urgent')} role="status">
      {view.urgent ? <ShieldAlert size={16} aria-hidden="true" /> : <ArrowUp size={16} aria-hidden="true" />}
      <span className="cl-update-text" title={view.text}>
        {view.text}
      </span>
      {view.button && (
        <Button size="sm" variant={view.button.primary ? 'primary' : 'secondary'} loading={view.installing} onClick={() => void install()}>
          {view.button.label}
        </Button>
      )}
    </div>
  );
}
