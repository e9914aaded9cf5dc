// The strips of the main window that show calls: the running call reported by
// the call window, and the offer to join a call going on in a conversation.

import { useEffect, useState } from 'react';
import { Lock, Phone } from 'lucide-react';
import { Button, joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { callStatusText, formatCallDuration, participantsText, type CallReport } from './format';

export function CallBanner({
  report,
  direct,
  onShow,
  onLeave,
}: {
  report: CallReport;
  direct: boolean;
  onShow: () => void;
  onLeave: () => void;
}) {
  const { t } = useI18n();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const since = typeof report.since === 'number' ? report.since : now;
  const status = typeof report.status === 'string' ? report.status : '';
  // Only the call's status is a live region: the duration ticks every second
  // and would have the whole banner read out again each time.
  return (
    <div className={joinClasses('cl-call', status)}>
      <Phone size={18} aria-hidden="true" />
      <div className="cl-call-main">
        <strong>{report.title ?? ''}</strong>
        <span className="cl-call-sub">
          <span className="cl-call-status" role="status">
            {callStatusText(t, report, direct)}
          </span>{' '}
          · {formatCallDuration(now - since)} · <Lock size={12} aria-hidden="true" /> {t('call.e2e')}
        </span>
      </div>
      <Button size="sm" onClick={onShow}>
        {t('call.showWindow')}
      </Button>
      <Button size="sm" variant="danger" onClick={onLeave}>
        {t('call.leave')}
      </Button>
    </div>
  );
}

export function CallInviteBanner({ count, busy, onJoin }: { count: number; busy: boolean; onJoin: () => void }) {
  const { t } = useI18n();
  return (
    <div className="cl-call invite">
      <Phone size={18} aria-hidden="true" />
      <div className="cl-call-main">
        <strong>{t('call.ongoing')}</strong>
        <span className="cl-call-sub">{participantsText(t, count)}</span>
      </div>
      <Button size="sm" variant="primary" loading={busy} onClick={onJoin}>
        {t('call.join')}
      </Button>
    </div>
  );
}
