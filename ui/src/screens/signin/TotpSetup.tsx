import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { Copy, Shield } from 'lucide-react';
import { UiBackend } from '../../backend/UiBackend';
import type { AuthState, TotpSecret } from '../../backend/types';
import { Button, Callout } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { errorString, useErrorText, useMounted } from '../common';
import { AuthHeading } from './AuthFrame';
import { NewPasswordFields, passwordMinOf } from './FirstKeySetup';
import { TotpCodeField } from './TotpCodeField';
import { TotpQrCode } from './TotpQrCode';

export const COPIED_MS = 2000;

/** The key in groups of four characters separated by one space. */
export function groupSecret(secret: string): string {
  return (secret.match(/.{1,4}/g) ?? []).join(' ');
}

export function TotpSetup({
  needsPassword,
  state,
  onDone,
  onSignInAgain,
}: {
  needsPassword: boolean;
  state: AuthState | null;
  onDone: () => void;
  /** Back to the password: the way in again once the setup has expired. */
  onSignInAgain: () => void;
}) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const min = passwordMinOf(state);
  const [secret, setSecret] = useState<TotpSecret | null>(null);
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errorId = useId();
  const [copied, setCopied] = useState(false);
  const mounted = useMounted();
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(copyTimer.current), []);

  const begin = useCallback(
    async (pw: string | null) => {
      setBusy(true);
      setError(null);
      try {
        const s = await UiBackend.totpSetupBegin(pw);
        if (mounted.current) setSecret(s);
      } catch (err) {
        if (mounted.current) setError(errorString(err));
      } finally {
        if (mounted.current) setBusy(false);
      }
    },
    [mounted],
  );

  useEffect(() => {
    if (!needsPassword) void begin(null);
  }, [needsPassword, begin]);

  const submitPassword = (e: FormEvent) => {
    e.preventDefault();
    if (busy || password.length < min) return;
    if (password !== confirm) {
      setError('password_mismatch');
      return;
    }
    void begin(password);
  };

  const finish = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || code.length !== 6) return;
    setBusy(true);
    setError(null);
    try {
      await UiBackend.totpSetupFinish(code);
      if (mounted.current) onDone();
    } catch (err) {
      if (!mounted.current) return;
      setError(errorString(err));
      setCode('');
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  // An expired setup takes no code and no password any more: the one way on
  // is a new sign-in, offered right where the person is.
  const expired = error === 'challenge_expired';

  const copy = async () => {
    if (!secret || !navigator.clipboard) return;
    try {
      await navigator.clipboard.writeText(secret.secret);
    } catch {
      return;
    }
    if (!mounted.current) return;
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  if (expired) {
    return (
      <div className="kv-stack" data-setup-expired="">
        <AuthHeading title={t('totpSetup.title')} subtitle={t('totpSetup.subtitle')} />
        <Callout tone="danger">{errorText(error)}</Callout>
        <Button variant="primary" className="cl-auth-submit" onClick={onSignInAgain}>
          {t('totpSetup.signInAgain')}
        </Button>
      </div>
    );
  }

  if (!secret) {
    if (needsPassword) {
      return (
        <form className="kv-stack" onSubmit={submitPassword}>
          <AuthHeading title={t('setup.title')} subtitle={t('totpSetup.subtitlePassword')} />
          {error && <Callout tone="danger">{errorText(error)}</Callout>}
          <NewPasswordFields
            min={min}
            password={password}
            confirm={confirm}
            onPassword={setPassword}
            onConfirm={setConfirm}
            disabled={busy}
          />
          <Button type="submit" variant="primary" className="cl-auth-submit" loading={busy}>
            {t('totpSetup.next')}
          </Button>
        </form>
      );
    }
    if (busy) {
      return (
        <div className="cl-auth-center" role="status">
          <span className="kv-spinner" aria-hidden="true" />
          <span className="kv-sr-only">{t('a11y.loading')}</span>
        </div>
      );
    }
    return error ? <Callout tone="danger">{errorText(error)}</Callout> : null;
  }

  return (
    <form className="kv-stack" onSubmit={finish}>
      <AuthHeading title={t('totpSetup.title')} subtitle={t('totpSetup.subtitle')} />
      <ol className="cl-totp-steps">
        <li>{t('totpSetup.step1')}</li>
        <li>
          {t('totpSetup.step2')}
          <div className="cl-totp-scan">
            <TotpQrCode text={secret.uri} label={t('totpSetup.qrLabel')} />
            <div className="cl-totp-manual">
              <div className="kv-hint">{t('totpSetup.manual', { issuer: secret.issuer, account: secret.account })}</div>
              <code className="cl-totp-secret">{groupSecret(secret.secret)}</code>
              <Button variant="ghost" size="sm" icon={<Copy />} onClick={copy}>
                {copied ? t('totpSetup.copied') : t('totpSetup.copy')}
              </Button>
            </div>
          </div>
        </li>
        <li>{t('totpSetup.step3')}</li>
      </ol>
      {error && (
        <Callout tone="danger" id={errorId}>
          {errorText(error)}
        </Callout>
      )}
      <TotpCodeField code={code} onChange={setCode} describedBy={error ? errorId : undefined} />
      <Button
        type="submit"
        variant="primary"
        className="cl-auth-submit"
        icon={<Shield />}
        loading={busy}
        disabled={code.length !== 6}
      >
        {t('totpSetup.submit')}
      </Button>
      <div className="kv-hint">{t('totpSetup.lost')}</div>
    </form>
  );
}
