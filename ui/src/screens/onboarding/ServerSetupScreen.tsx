import { useEffect, useId, useState, type FormEvent } from 'react';
import { Cpu, KeyRound, Lock, Network, Server, Shield, UserPlus } from 'lucide-react';
import { UiBackend } from '../../backend/UiBackend';
import type { DeviceStatus, SetupCheck } from '../../backend/types';
import { Badge, Button, Callout, Field, NewPasswordInput, TextInput, joinClasses, useRadioGroup, type BadgeTone } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { errorString, useErrorText } from '../common';
import { errorCode } from '../../i18n/errorText';
import { DeviceNameField, EnrollProgressList, OnboardingLayout, StepsAside, deviceTextKey, offersWindowsHello, softwareKey } from './OnboardingLayout';

// refusals of the setup code, told at the code's field; other errors are the address's
const CODE_ERRORS = ['invalid_code', 'setup_code_mismatch'];

/** Whether a setup code as typed has the 12 letters and digits the server's code has. */
export function setupCodeComplete(code: string): boolean {
  return code.replace(/[^A-Za-z0-9]/g, '').length === 12;
}

/**
 * The refusal of the server check left standing after an edit: a code that now
 * has its 12 characters is no longer too short, and a changed address or code
 * is not the one the server refused.
 */
export function errorAfterEdit(error: string | null, field: 'address' | 'code', value: string): string | null {
  if (!error) return null;
  const code = errorCode(error);
  if (field === 'address') return CODE_ERRORS.includes(code) ? error : null;
  if (code === 'invalid_code') return setupCodeComplete(value) ? null : error;
  return code === 'setup_code_mismatch' ? null : error;
}

const LEVEL_TONES: Record<string, BadgeTone> = {
  yubikey_only: 'success',
  fido2_any: 'info',
  fido2_or_windows_hello: 'warning',
  password_totp: 'danger',
};

export function SetupLevelChooser({
  levels,
  selected,
  onChange,
  disabled,
}: {
  levels: string[];
  selected: string;
  onChange: (level: string) => void;
  disabled?: boolean;
}) {
  const { t } = useI18n();
  const labelId = 'cl-levels-label';
  const group = useRadioGroup(levels, selected, onChange, disabled);
  return (
    <div className="cl-levels" role="radiogroup" aria-labelledby={labelId} onKeyDown={group.onKeyDown}>
      <div className="cl-levels-label" id={labelId}>
        {t('setupsrv.level')}
      </div>
      {levels.map((level, i) => {
        const active = level === selected;
        return (
          <button
            key={level}
            type="button"
            {...group.radio(level)}
            className={joinClasses('cl-level', active && 'active')}
            disabled={disabled}
            onClick={() => onChange(level)}
          >
            <span className="cl-level-head">
              <Badge tone={LEVEL_TONES[level] ?? 'neutral'}>{t(`level.badge.${level}`)}</Badge>
              <strong>{t(`level.title.${level}`)}</strong>
              {i === 0 && <span className="cl-level-reco">{t('setupsrv.recommended')}</span>}
            </span>
            <span className="kv-hint">{t(`level.desc.${level}`)}</span>
          </button>
        );
      })}
      <div className="kv-hint">{t('setupsrv.levelAdvice')}</div>
    </div>
  );
}

export function SetupHowSteps({ software = false, platform }: { software?: boolean; platform: string | null | undefined }) {
  const { t } = useI18n();
  return (
    <StepsAside
      heading={t('setupsrv.howTitle')}
      steps={[
        { icon: <Shield size={18} />, title: t('setupsrv.how1'), hint: t('setupsrv.how1d') },
        { icon: <UserPlus size={18} />, title: t('setupsrv.how2'), hint: t('setupsrv.how2d') },
        {
          icon: <Cpu size={18} />,
          title: t(deviceTextKey('setupsrv.how3', platform)),
          // Linux keeps the device key in a sealed file, never in a security chip.
          hint: t(software || platform === 'linux' ? 'setupsrv.how3d_software' : 'setupsrv.how3d'),
        },
        { icon: <KeyRound size={18} />, title: t('setupsrv.how4'), hint: t(offersWindowsHello(platform) ? 'setupsrv.how4d' : 'setupsrv.how4d_noHello') },
      ]}
      assurances={[
        { icon: <Network size={16} />, text: t('setupsrv.assure1') },
        { icon: <Lock size={16} />, text: t(deviceTextKey('setupsrv.assure2', platform)) },
      ]}
    />
  );
}

const NEXT_KEYS: Record<string, string> = {
  yubikey_only: 'setupsrv.next',
  fido2_any: 'setupsrv.next.fido2_any',
  fido2_or_windows_hello: 'setupsrv.next.fido2_or_windows_hello',
  password_totp: 'setupsrv.next.password_totp',
};

/**
 * The hint on what follows the owner's account: the second factor of the
 * level chosen here; where the server offers no choice (or a level this page
 * does not know) the server keeps its own level, which the page cannot tell,
 * so the hint names none.
 */
export function nextStepKey(levels: readonly string[], selected: string): string {
  return levels.includes(selected) && Object.prototype.hasOwnProperty.call(NEXT_KEYS, selected)
    ? NEXT_KEYS[selected]
    : 'setupsrv.next.serverLevel';
}

export function ServerSetupScreen({
  info,
  onSettings,
  onEnrolled,
  onBack,
}: {
  info: DeviceStatus;
  onSettings: () => void;
  onEnrolled: (status: DeviceStatus) => void;
  onBack: () => void;
}) {
  const { t, lang } = useI18n();
  const errorText = useErrorText(info.platform);
  const [address, setAddress] = useState('');
  const [code, setCode] = useState('');
  const [check, setCheck] = useState<SetupCheck | null>(null);
  const [owner, setOwner] = useState({ display_name: '', username: '', email: '', password: '', confirm: '' });
  const [deviceName, setDeviceName] = useState('');
  const [level, setLevel] = useState('yubikey_only');
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const errorId = useId();

  useEffect(
    () =>
      UiBackend.listen<string>('enroll-progress', (word) => {
        setProgress((p) => [...p, String(word)]);
      }),
    [],
  );

  const levels = check?.auth_levels ?? [];
  const resuming = !!check?.resuming;

  const onCheck = async (e: FormEvent) => {
    e.preventDefault();
    if (!address.trim() || !code.trim()) return;
    setBusy(true);
    setError(null);
    try {
      setCheck(await UiBackend.setupCheck(address.trim(), code.trim()));
    } catch (err) {
      setError(errorString(err));
    } finally {
      setBusy(false);
    }
  };

  const onCreate = async (e: FormEvent) => {
    e.preventDefault();
    if (!resuming && owner.password !== owner.confirm) {
      setError('password_mismatch');
      return;
    }
    setBusy(true);
    setError(null);
    setProgress([]);
    try {
      const link = await UiBackend.setupOwner({
        display_name: owner.display_name,
        username: owner.username,
        email: owner.email,
        password: owner.password,
        language: lang === 'fr' ? 'fr' : 'en',
        auth_level: levels.includes(level) ? level : '',
      });
      const status = await UiBackend.enroll(link, deviceName.trim());
      onEnrolled(status);
    } catch (err) {
      setError(errorString(err));
    } finally {
      setBusy(false);
    }
  };

  const set = (k: keyof typeof owner) => (e: { target: { value: string } }) => {
    const next = { ...owner, [k]: e.target.value };
    setOwner(next);
    // the confirmation that did not match goes once the two agree
    if (error === 'password_mismatch' && next.password === next.confirm) setError(null);
  };

  const nextKey = nextStepKey(levels, level);

  const codeRefused = !!error && CODE_ERRORS.includes(errorCode(error));
  const tiedTo = (on: boolean) => (on ? { 'aria-describedby': errorId, 'aria-invalid': true } : {});

  return (
    <OnboardingLayout info={info} onSettings={onSettings} aside={<SetupHowSteps software={softwareKey(info)} platform={info.platform} />}>
      <span className="cl-hero-badge">
        <Server /> {t('setupsrv.badge')}
      </span>
      <h1>{t('setupsrv.title')}</h1>
      <p className="cl-lead">{t(deviceTextKey('setupsrv.lead', info.platform))}</p>

      {!check ? (
        <form className="cl-enroll" onSubmit={onCheck}>
          <Field label={t('setupsrv.address')} hint={t(deviceTextKey('setupsrv.addressHint', info.platform))}>
            {(id) => (
              <TextInput
                id={id}
                placeholder="192.168.1.20"
                spellCheck={false}
                autoComplete="off"
                autoFocus
                disabled={busy}
                {...tiedTo(!!error && !codeRefused)}
                value={address}
                onChange={(e) => {
                  setAddress(e.target.value);
                  setError((was) => errorAfterEdit(was, 'address', e.target.value));
                }}
              />
            )}
          </Field>
          <Field label={t('setupsrv.code')} hint={t('setupsrv.codeHint')}>
            {(id) => (
              <TextInput
                id={id}
                className="kv-mono"
                placeholder="XXXX-XXXX-XXXX"
                spellCheck={false}
                autoComplete="off"
                disabled={busy}
                {...tiedTo(!!error && codeRefused)}
                value={code}
                onChange={(e) => {
                  setCode(e.target.value);
                  setError((was) => errorAfterEdit(was, 'code', e.target.value));
                }}
              />
            )}
          </Field>
          {error && (
            <Callout tone="danger" id={errorId}>
              {errorText(error)}
            </Callout>
          )}
          <div className="kv-row" style={{ gap: 8 }}>
            <Button
              type="submit"
              variant="primary"
              icon={<Shield />}
              loading={busy}
              disabled={!address.trim() || !code.trim()}
            >
              {t('setupsrv.check')}
            </Button>
            <Button variant="ghost" disabled={busy} onClick={onBack}>
              {t('action.back')}
            </Button>
          </div>
        </form>
      ) : (
        <form className="cl-enroll" onSubmit={onCreate}>
          <Callout
            tone="success"
            icon={<Shield />}
            title={t('setupsrv.verified', { name: check.server_name || check.rp_id })}
          >
            {t(deviceTextKey('setupsrv.verifiedHint', info.platform), { rp: check.rp_id })}
          </Callout>
          {resuming && <Callout tone="info">{t('setupsrv.resuming')}</Callout>}
          {!resuming && (
            <Field label={t('setupsrv.fullName')}>
              {(id) => (
                <TextInput
                  id={id}
                  maxLength={100}
                  autoFocus
                  required
                  disabled={busy}
                  value={owner.display_name}
                  onChange={set('display_name')}
                />
              )}
            </Field>
          )}
          <Field label={t('setupsrv.username')} hint={resuming ? undefined : t('setupsrv.usernameHint')}>
            {(id) => (
              <TextInput
                id={id}
                maxLength={64}
                autoComplete="username"
                spellCheck={false}
                autoFocus={resuming}
                required
                disabled={busy}
                value={owner.username}
                onChange={set('username')}
              />
            )}
          </Field>
          {!resuming && (
            <Field label={t('setupsrv.email')} hint={t('setupsrv.emailHint')}>
              {(id) => (
                <TextInput
                  id={id}
                  type="email"
                  autoComplete="email"
                  disabled={busy}
                  value={owner.email}
                  onChange={set('email')}
                />
              )}
            </Field>
          )}
          <Field
            label={t('setupsrv.password')}
            hint={resuming ? undefined : t('setupsrv.passwordHint', { n: check.password_min })}
          >
            {(id) => (
              <NewPasswordInput
                id={id}
                required
                disabled={busy}
                value={owner.password}
                onChange={set('password')}
              />
            )}
          </Field>
          {!resuming && (
            <Field label={t('setupsrv.confirm')}>
              {(id) => (
                <NewPasswordInput
                  id={id}
                  required
                  disabled={busy}
                  value={owner.confirm}
                  onChange={set('confirm')}
                />
              )}
            </Field>
          )}
          <DeviceNameField value={deviceName} disabled={busy} onChange={setDeviceName} />
          {levels.length > 0 && (
            <SetupLevelChooser levels={levels} selected={level} onChange={setLevel} disabled={busy} />
          )}
          {(busy || progress.length > 0) && (
            <EnrollProgressList busy={busy} done={progress} platform={info.platform} software={softwareKey(info)} />
          )}
          {error && <Callout tone="danger">{errorText(error)}</Callout>}
          <div className="kv-hint">{t(nextKey)}</div>
          <div className="kv-row" style={{ gap: 8 }}>
            <Button type="submit" variant="primary" icon={<UserPlus />} loading={busy}>
              {t(deviceTextKey(resuming ? 'setupsrv.resume' : 'setupsrv.create', info.platform))}
            </Button>
            <Button
              variant="ghost"
              disabled={busy}
              onClick={() => {
                setCheck(null);
                setError(null);
              }}
            >
              {t('action.back')}
            </Button>
          </div>
        </form>
      )}
    </OnboardingLayout>
  );
}
