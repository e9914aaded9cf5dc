import { useEffect, type ReactNode } from 'react';
import { Check, Cpu, FileBadge, KeyRound, Link, LoaderCircle, Lock, Network, Settings, Shield, TriangleAlert } from 'lucide-react';
import type { DeviceStatus } from '../../backend/types';
import { Button, Field, Logo, TextInput, Wordmark, joinClasses, useAnnounce } from '../../components';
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
        <Button variant="ghost" icon={<Settings />} onClick={onSettings} data-settings-opener="">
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

/**
 * Whether this device's key is (or will be) a software key rather than one in
 * a security chip: the native side says where it keeps the key ("file" for a
 * software key) and, once enrolled, what protection the server recorded.
 */
export function softwareKey(info: DeviceStatus | null | undefined): boolean {
  return info?.key_storage === 'file' || info?.key_protection === 'software';
}

/** Whether the system offers Windows Hello, which some organisations accept in place of a key. */
export function offersWindowsHello(platform: string | null | undefined): boolean {
  return platform === 'windows';
}

/** A text that names the device: "this PC" on Windows, "this computer" elsewhere. */
export function deviceTextKey(key: string, platform: string | null | undefined): string {
  return platform === 'windows' ? key : `${key}_computer`;
}

export function EnrollSteps({ software = false, platform }: { software?: boolean; platform: string | null | undefined }) {
  const { t } = useI18n();
  const link = { icon: <Link size={18} />, title: t('welcome.step1'), hint: t('welcome.step1d') };
  const approve = { icon: <Shield size={18} />, title: t('welcome.step3'), hint: t('welcome.step3d') };
  // Where enrollment asks for no key, the steps say what comes, in its order:
  // the approval, then the first sign-in with whatever second factor the
  // organisation asks for.
  const steps = offersWindowsHello(platform)
    ? [link, { icon: <KeyRound size={18} />, title: t('welcome.step2'), hint: t('welcome.step2d') }, approve]
    : [link, approve, { icon: <KeyRound size={18} />, title: t('welcome.signIn'), hint: t('welcome.signInd') }];
  return (
    <StepsAside
      heading={t('welcome.howTitle')}
      steps={steps}
      assurances={[
        { icon: <Network size={16} />, text: t('welcome.assure1') },
        { icon: <Lock size={16} />, text: t(software ? 'welcome.assure2_software' : 'welcome.assure2') },
      ]}
    />
  );
}

export const ENROLL_STEPS = ['tunnel', 'key', 'attestation', 'certificate', 'done'] as const;

/**
 * Whether enrollment proves this device's key is held by a security chip:
 * only a Windows PC whose key is in its TPM does. A Mac's Secure Enclave key
 * and a key kept in software (every Linux computer) go without that step.
 */
export function provesKeyInChip(platform: string | null | undefined, software: boolean): boolean {
  return platform === 'windows' && !software;
}

function keyStepText(platform: string | null | undefined, software: boolean): string {
  // Linux has no Secure Enclave or security chip in use: the key is kept in software.
  if (software || platform === 'linux') return 'enroll.key_software';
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

const ATTESTATION = ENROLL_STEPS.indexOf('attestation');
const DONE = ENROLL_STEPS.indexOf('done');

/**
 * The rows of the enrollment step list for the step words received so far.
 * A word names the step that begins: the furthest step named is the one in
 * progress (while busy), the steps before it are done; "done" means all is.
 * "attestation_failed" ends the attestation with a warning. A step passed
 * over without being named is left out; the attestation is listed from the
 * start only where the device `proves` its key in a chip, elsewhere only
 * once a word names it.
 */
export function progressRows(busy: boolean, words: readonly string[], proves = true): ProgressRow[] {
  const failedAttestation = words.includes('attestation_failed');
  const named = (i: number) => words.includes(ENROLL_STEPS[i]) || (i === ATTESTATION && failedAttestation);
  let reached = -1;
  words.forEach((w) => {
    const i = w === 'attestation_failed' ? ATTESTATION : ENROLL_STEPS.indexOf(w as (typeof ENROLL_STEPS)[number]);
    if (i > reached) reached = i;
  });
  const finished = reached === DONE;
  let current = -1;
  if (busy && !finished) {
    current = Math.max(reached, 0);
    // A failed attestation is over: the next step is the one that runs.
    if (current === ATTESTATION && failedAttestation) current++;
  }
  const rows: ProgressRow[] = [];
  ENROLL_STEPS.forEach((step, i) => {
    const skipped = !named(i) && ((i < reached && i !== current) || !proves);
    if (step === 'attestation' && skipped) return;
    const warn = i === ATTESTATION && failedAttestation;
    const ok = !warn && (finished ? i <= reached : i < reached) && i !== current;
    rows.push({ step, warn, ok, current: i === current });
  });
  return rows;
}

export function EnrollProgressList({
  busy,
  done,
  platform,
  software = false,
}: {
  busy: boolean;
  done: string[];
  platform: string | null | undefined;
  software?: boolean;
}) {
  const { t } = useI18n();
  const announce = useAnnounce();
  const rows = progressRows(busy, done, provesKeyInChip(platform, software));
  const ownIcon: Record<string, ReactNode> = {
    tunnel: <Network size={16} />,
    key: <Cpu size={16} />,
    attestation: <Shield size={16} />,
    certificate: <FileBadge size={16} />,
    done: <Check size={16} />,
  };
  const text: Record<string, string> = {
    tunnel: 'enroll.tunnel',
    key: keyStepText(platform, software),
    attestation: 'enroll.attestation',
    certificate: 'enroll.certificate',
    done: 'enroll.done',
  };

  // The step that begins, or the last one reached, is read out as it changes.
  const current = rows.find((r) => r.current);
  const lastDone = [...rows].reverse().find((r) => r.ok);
  const spoken = current ? t(text[current.step]) : lastDone?.step === 'done' ? t('enroll.done') : '';
  useEffect(() => {
    if (spoken) announce(spoken);
  }, [spoken, announce]);

  return (
    <ol className="cl-progress">
      {rows.map(({ step: s, warn, ok, current: isCurrent }) => {
        let icon = ownIcon[s];
        if (warn) icon = <TriangleAlert size={16} />;
        else if (ok) icon = <Check size={16} />;
        else if (isCurrent) icon = <LoaderCircle size={16} className="cl-spin" />;
        const state = warn ? 'a11y.warning' : ok ? 'a11y.done' : isCurrent ? 'a11y.current' : null;
        return (
          <li
            key={s}
            className={joinClasses(warn && 'warn', ok && 'ok', isCurrent && 'current') || undefined}
            aria-current={isCurrent ? 'step' : undefined}
          >
            {icon}
            <span>{t(warn ? 'enroll.attestation_failed' : text[s])}</span>
            {state && <span className="kv-sr-only">({t(state)})</span>}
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
  describedBy,
}: {
  value: string;
  disabled?: boolean;
  onChange: (name: string) => void;
  /** The id of the form's error, when it shows one. */
  describedBy?: string;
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
          aria-describedby={describedBy}
          aria-invalid={describedBy ? true : undefined}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </Field>
  );
}
