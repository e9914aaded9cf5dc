// The call and incoming-call windows. Until the call media engine is in place
// they show only what their route tells.

import type { Prefs } from '../app/prefs';
import type { CallRoute, IncomingRoute } from '../app/routes';
import { useI18n } from '../i18n/I18nProvider';
import { ChevronDown } from 'lucide-react';

export function IncomingWindow({ call }: { call: IncomingRoute }) {
  const { t } = useI18n();
  return (
    <div className="cl-incoming">
      <div className="cl-incoming-main">
        <strong>{call.from}</strong>
        <span className="kv-hint">
          {call.kind === 'direct'
            ? t('call.incomingDirect', { name: call.from })
            : t('call.incomingChannel', { name: call.from, title: call.title })}
        </span>
      </div>
    </div>
  );
}

export function CallWindow({ call, onMinimize }: { call: CallRoute; prefs: Prefs; onMinimize?: () => void }) {
  const { t } = useI18n();
  return (
    <div className="cw">
      <div className="cw-head">
        {onMinimize && (
          <button type="button" className="cw-min" aria-label={t('call.minimize')} title={t('call.minimize')} onClick={onMinimize}>
            <ChevronDown size={18} aria-hidden="true" />
          </button>
        )}
        <span>{call.title}</span>
        <span className="kv-hint">{t('call.connecting')}</span>
      </div>
    </div>
  );
}
