import { useCallback, useEffect, useState } from 'react';
import { Hourglass, RefreshCw } from 'lucide-react';
import { UiBackend } from '../../backend/UiBackend';
import type { DeviceStatus } from '../../backend/types';
import { Button } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { useLatest, useMounted } from '../common';
import { EnrollSteps, OnboardingLayout, softwareKey } from './OnboardingLayout';

export const PENDING_CHECK_MS = 10_000;

export function VerificationCode({ code }: { code: string }) {
  const chars = Array.from(code);
  return (
    <div className="cl-code" role="img" aria-label={chars.join(' ')}>
      <span>{chars.slice(0, 3).join('')}</span>
      <span />
      <span>{chars.slice(3).join('')}</span>
    </div>
  );
}

export function PendingScreen({
  info,
  onSettings,
  onApproved,
  onForget,
}: {
  info: DeviceStatus;
  onSettings: () => void;
  onApproved: (status: DeviceStatus) => void;
  onForget: () => void;
}) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const mounted = useMounted();
  const onApprovedRef = useLatest(onApproved);

  const check = useCallback(async () => {
    setBusy(true);
    try {
      const status = await UiBackend.connect();
      if (mounted.current) onApprovedRef.current(status);
    } catch {
      // still waiting for the administrator
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, [mounted, onApprovedRef]);

  useEffect(() => {
    void check();
    const timer = setInterval(() => void check(), PENDING_CHECK_MS);
    return () => clearInterval(timer);
  }, [check]);

  const code = info.verification_code ?? '';
  return (
    <OnboardingLayout info={info} onSettings={onSettings} aside={<EnrollSteps software={softwareKey(info)} platform={info.platform} />}>
      <span className="cl-hero-badge cl-badge-wait">
        <Hourglass /> {t('pending.badge')}
      </span>
      <h1>{t('pending.title')}</h1>
      <p className="cl-lead">{t('pending.lead', { server: info.server_name ?? '' })}</p>
      <div className="cl-enroll">
        {code !== '' && (
          <>
            <div className="kv-hint">{t('pending.codeLabel')}</div>
            <VerificationCode code={code} />
            <div className="kv-hint">{t('pending.codeHint')}</div>
          </>
        )}
        <div className="kv-row" style={{ gap: 8 }}>
          <Button icon={<RefreshCw />} loading={busy} onClick={() => void check()}>
            {t('pending.check')}
          </Button>
          <Button variant="ghost" onClick={onForget}>
            {t('pending.forget')}
          </Button>
        </div>
        <div className="kv-hint">{t('pending.auto')}</div>
      </div>
    </OnboardingLayout>
  );
}
