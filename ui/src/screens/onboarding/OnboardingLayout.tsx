import type { ReactNode } from 'react';
import { Check, Cpu, FileBadge, KeyRound, Link, LoaderCircle, Lock, Network, Settings, Shield, TriangleAlert } from 'lucide-react';
import type { DeviceStatus } from '../../backend/types';
import { Button, Field, Logo, TextInput, Wordmark, joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';

export function TitleBar({ onSettings }: { onSettings?: () => void }) {
  const { t } = useI18n();
  return (
    <header className="cl-titlebar" data-drag-region="">
      <div className="cl-brand">
        <Logo size={26} />
        <Wordmark size={16} />
      </div>
      {onSettings && (
        <Button variant="ghost" icon={<Settings />} onClick={onSettings}>
          {t('nav.settings')}
        </Button>
      )}
    </header>
  );
}

export function OnboardingLayout({
  info,
  onSettings,
  children,
  aside,
}: {
  info: DeviceStatus;
  onSettings: () => void;
  children: ReactNode;
  aside: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <div className="cl-welcome">
      <TitleBar onSettings={onSettings} />
      <main className="cl-welcome-main">
        <section className="cl-hero">{children}</section>
        {aside}
      </main>
      <footer className="cl-footer">
        <span>
          {info.enrolled
            ? t('welcome.enrolledAs', { device: info.device_name ?? '', server: info.server_name ?? '' })
            : t('welcome.notEnrolled')}
        </span>
        <span>Korvale {info.version ?? ''}</span>
      </footer>
    </div>
  );
}

export interface StepItem {
  icon: ReactNode;
  title: string;
  hint: string;
}

export function StepsAside({
  heading,
  steps,
  assurances,
}: {
  heading: string;
  steps: StepItem[];
  assurances: { icon: ReactNode; text: string }[];
}) {
  return (
    <section className="cl-steps" aria-label={heading}>
      <h2>{heading}</h2>
      <ol>
        {steps.map((s) => (
          <li key={s.title}>
            <span className="cl-step-icon">{s.icon}</span>
            <div>
              <div className="cl-step-title">{s.title}</div>
              <div className="kv-hint">{s.hint}</div>
            </div>
          </li>
        ))}
      </ol>
      <div className="cl-assurances">
        {assurances.map((a) => (
          <div key={a.text}>
            {a.icon}
            <span>{a.text}</span>
          </div>
        ))}
      </div>
    </section>
  );
}

export function EnrollSteps() {
  const { t } = useI18n();
  return (
    <StepsAside
      heading={t('welcome.howTitle')}
      steps={[
        { icon: <Link size={18} />, title: t('welcome.step1'), hint: t('welcome.step1d') },
        { icon: <KeyRound size={18} />, title: t('welcome.step2'), hint: t('welcome.step2d') },
        { icon: <Shield size={18} />, title: t('welcome.step3'), hint: t('welcome.step3d') },
      ]}
      assurances={[
        { icon: <Network size={16} />, text: t('welcome.assure1') },
        { icon: <Lock size={16} />, text: t('welcome.assure2') },
      ]}
    />
  );
}

export const ENROLL_STEPS = ['tunnel', 'key', 'attestation', 'certificate', 'done'] as const;

function keyStepText(platform: string | null | undefined): string {
  switch (platform) {
    case 'macos':
      return 'enroll.key_mac';
    case 'android':
      return 'enroll.key_android';
    case 'ios':
      return 'enroll.key_ios';
    default:
      return 'enroll.key';
  }
}

export interface ProgressRow {
  step: (typeof ENROLL_STEPS)[number];
  ok: boolean;
  warn: boolean;
  current: boolean;
}

/** The rows of the enrollment step list for the step words received so far. */
export function progressRows(busy: boolean, done: readonly string[]): ProgressRow[] {
  const failedAttestation = done.includes('attestation_failed');
  const reported = (step: string) => done.includes(step) || (step === 'attestation' && failedAttestation);
  const current = busy ? ENROLL_STEPS.find((s) => !reported(s)) : undefined;
  return ENROLL_STEPS.filter(
    (s) => !(s === 'attestation' && !reported(s) && current !== s && reported('certificate')),
  ).map((step) => {
    const warn = step === 'attestation' && failedAttestation;
    return { step, warn, ok: !warn && reported(step), current: step === current };
  });
}

export function EnrollProgressList({
  busy,
  done,
  platform,
}: {
  busy: boolean;
  done: string[];
  platform: string | null | undefined;
}) {
  const { t } = useI18n();
  const rows = progressRows(busy, done);
  const ownIcon: Record<string, ReactNode> = {
    tunnel: <Network size={16} />,
    key: <Cpu size={16} />,
    attestation: <Shield size={16} />,
    certificate: <FileBadge size={16} />,
    done: <Check size={16} />,
  };
  const text: Record<string, string> = {
    tunnel: 'enroll.tunnel',
    key: keyStepText(platform),
    attestation: 'enroll.attestation',
    certificate: 'enroll.certificate',
    done: 'enroll.done',
  };

  return (
    <ol className="cl-progress">
      {rows.map(({ step: s, warn, ok, current: isCurrent }) => {
        let icon = ownIcon[s];
        if (warn) icon = <TriangleAlert size={16} />;
        else if (ok) icon = <Check size={16} />;
        else if (isCurrent) icon = <LoaderCircle size={16} className="cl-spin" />;
        return (
          <li key={s} className={joinClasses(warn && 'warn', ok && 'ok', isCurrent && 'current') || undefined}>
            {icon}
            <span>{t(warn ? 'enroll.attestation_failed' : text[s])}</span>
          </li>
        );
      })}
    </ol>
  );
}

/** The optional name this device is enrolled under. */
export function DeviceNameField({
  value,
  disabled,
  onChange,
}: {
  value: string;
  disabled?: boolean;
  onChange: (name: string) => void;
}) {
  const { t } = useI18n();
  return (
    <Field label={t('welcome.deviceName')} hint={t('welcome.deviceNameHint')}>
      {(id) => (
        <TextInput
          id={id}
          placeholder={t('welcome.deviceNamePlaceholder')}
          maxLength={64}
          disabled={disabled}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </Field>
  );
}
