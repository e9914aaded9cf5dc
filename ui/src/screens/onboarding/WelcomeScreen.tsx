import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { ArrowRight, Link, Lock, Server, Shield } from 'lucide-react';
import { UiBackend } from '../../backend/UiBackend';
import type { DeviceStatus, EnrollmentLinkInfo } from '../../backend/types';
import { Button, Callout, Field, TextInput } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { errorString, useErrorText } from '../common';
import { DeviceNameField, EnrollProgressList, EnrollSteps, OnboardingLayout, softwareKey } from './OnboardingLayout';
import { ServerSetupScreen } from './ServerSetupScreen';

export function WelcomeScreen({
  info,
  onSettings,
  onEnrolled,
}: {
  info: DeviceStatus;
  onSettings: () => void;
  onEnrolled: (status: DeviceStatus) => void;
}) {
  const { t } = useI18n();
  const errorText = useErrorText(info.platform);
  const [link, setLink] = useState('');
  const [inspection, setInspection] = useState<EnrollmentLinkInfo | null>(null);
  const [deviceName, setDeviceName] = useState('');
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [fromSystem, setFromSystem] = useState(false);
  const [serverSetup, setServerSetup] = useState(false);
  const errorId = useId();

  const busyRef = useRef(false);
  busyRef.current = busy;
  // Only the answer of the latest inspection counts.
  const inspectSeq = useRef(0);

  const inspect = useCallback((text: string) => {
    const seq = ++inspectSeq.current;
    UiBackend.inspectEnrollmentLink(text).then(
      (answer) => {
        if (seq === inspectSeq.current) setInspection(answer);
      },
      () => undefined,
    );
  }, []);

  const takeSystemLink = useCallback(
    (value: unknown) => {
      if (typeof value !== 'string' || busyRef.current) return;
      setLink(value);
      setFromSystem(true);
      setError(null);
      inspect(value);
    },
    [inspect],
  );

  useEffect(() => {
    UiBackend.openedLink().then(takeSystemLink, () => undefined);
    const offLink = UiBackend.listen<string>('enroll-link', (url) => {
      UiBackend.openedLink().catch(() => undefined);
      takeSystemLink(url);
    });
    const offProgress = UiBackend.listen<string>('enroll-progress', (word) => {
      setProgress((p) => [...p, String(word)]);
    });
    return () => {
      offLink();
      offProgress();
    };
  }, [takeSystemLink]);

  const onLinkChange = (value: string) => {
    inspectSeq.current++;
    setLink(value);
    setInspection(null);
  };

  const onSubmitLink = (e: FormEvent) => {
    e.preventDefault();
    if (!link.trim()) return;
    setError(null);
    inspect(link);
  };

  const onEnroll = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busyRef.current) return;
    setBusy(true);
    busyRef.current = true;
    setError(null);
    setProgress([]);
    try {
      const status = await UiBackend.enroll(link.trim(), deviceName.trim());
      onEnrolled(status);
    } catch (e) {
      setError(errorString(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  if (serverSetup) {
    return (
      <ServerSetupScreen
        info={info}
        onSettings={onSettings}
        onEnrolled={onEnrolled}
        onBack={() => setServerSetup(false)}
      />
    );
  }

  const showSummary = !!inspection && inspection.valid && !inspection.expired;
  const linkError = inspection && !inspection.valid ? t('welcome.linkInvalid') : inspection?.expired ? t('welcome.linkExpired') : null;

  return (
    <OnboardingLayout info={info} onSettings={onSettings} aside={<EnrollSteps software={softwareKey(info)} platform={info.platform} />}>
      <span className="cl-hero-badge">
        <Lock /> {t('welcome.badge')}
      </span>
      <h1>{t('welcome.title')}</h1>
      <p className="cl-lead">{t('welcome.lead')}</p>

      {!showSummary ? (
        <form className="cl-enroll" onSubmit={onSubmitLink}>
          <Field label={t('welcome.linkLabel')} hint={t('welcome.linkHint')} error={linkError}>
            {(id) => (
              <div className="cl-enroll-row">
                <TextInput
                  id={id}
                  className="kv-mono"
                  placeholder="korvale://enroll/kve1.…"
                  spellCheck={false}
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="off"
                  autoFocus
                  value={link}
                  onChange={(e) => onLinkChange(e.target.value)}
                />
                <Button type="submit" variant="primary" icon={<ArrowRight />} disabled={!link.trim()}>
                  {t('welcome.continue')}
                </Button>
              </div>
            )}
          </Field>
          <div className="cl-newserver">
            <span className="kv-hint">{t('welcome.newServer')}</span>
            <Button variant="ghost" size="sm" icon={<Server />} onClick={() => setServerSetup(true)}>
              {t('welcome.newServerAction')}
            </Button>
          </div>
        </form>
      ) : (
        <form className="cl-enroll" onSubmit={(e) => void onEnroll(e)}>
          {fromSystem && (
            <Callout tone="info" icon={<Link />}>
              {t('welcome.fromSystem')}
            </Callout>
          )}
          <div className="cl-link-summary">
            <div>
              <div className="kv-hint">{t('welcome.server')}</div>
              <strong>{inspection.server_name}</strong>
            </div>
            <div>
              <div className="kv-hint">{t('welcome.account')}</div>
              <strong>@{inspection.user}</strong>
            </div>
          </div>
          <DeviceNameField
            value={deviceName}
            disabled={busy}
            onChange={setDeviceName}
            describedBy={error ? errorId : undefined}
          />
          {(busy || progress.length > 0) && (
            <EnrollProgressList busy={busy} done={progress} platform={info.platform} software={softwareKey(info)} />
          )}
          {error && (
            <Callout tone="danger" id={errorId}>
              {errorText(error)}
            </Callout>
          )}
          <div className="kv-row" style={{ gap: 8 }}>
            <Button type="submit" variant="primary" icon={<Shield />} loading={busy}>
              {t('welcome.enroll')}
            </Button>
            <Button variant="ghost" disabled={busy} onClick={() => onLinkChange(link)}>
              {t('action.back')}
            </Button>
          </div>
        </form>
      )}
    </OnboardingLayout>
  );
}
