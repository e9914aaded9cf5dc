import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { KeyRound, Lock, Plus, Smartphone, Usb } from 'lucide-react';
import { UiBackend } from '../../backend/UiBackend';
import type { AuthState, DeviceStatus } from '../../backend/types';
import { Button, Callout, Field, TextInput, joinClasses, useLater } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { errorString, isMac, useErrorText, useLatest, useMounted } from '../common';
import { AuthFrame, AuthHeading } from './AuthFrame';
import { FirstKeySetup } from './FirstKeySetup';
import { TotpCodeField } from './TotpCodeField';
import { TotpSetup } from './TotpSetup';
import { greetingKey, keyTextKeys, platformAuthenticator, type KeyTextKeys } from './keyTexts';

export const BACK_TO_PASSWORD_MS = 2500;

export type SignInState =
  | { kind: 'connecting' }
  | { kind: 'offline'; error: string }
  | { kind: 'password' }
  | { kind: 'key'; quick?: boolean }
  | { kind: 'totp' }
  | { kind: 'newkey' }
  | { kind: 'setup'; needsPassword: boolean; method: string }
  | { kind: 'blocked'; reason: 'no_password' | 'no_security_key' | 'no_totp' };

function SignInKeyStep({
  quick,
  displayName,
  texts,
  onSignedIn,
  onPassword,
}: {
  quick: boolean;
  displayName: string;
  texts: KeyTextKeys;
  onSignedIn: () => void;
  onPassword: () => void;
}) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const attempts = useRef(0);
  const mounted = useMounted();
  const later = useLater();
  const cb = useLatest({ onSignedIn, onPassword });

  const attempt = useCallback(async () => {
    const n = attempts.current++;
    setRunning(true);
    setError(null);
    try {
      if (quick && n > 0) await UiBackend.signInQuick();
      await UiBackend.useSecurityKey();
      if (mounted.current) cb.current.onSignedIn();
    } catch (e) {
      if (!mounted.current) return;
      const err = errorString(e);
      if (quick && err === 'password_required') {
        cb.current.onPassword();
        return;
      }
      setError(err);
      if (!quick && (err === 'challenge_expired' || err === 'key_verification_failed')) {
        later(() => cb.current.onPassword(), BACK_TO_PASSWORD_MS);
      }
    } finally {
      if (mounted.current) setRunning(false);
    }
  }, [quick, mounted, later, cb]);

  useEffect(() => {
    void attempt();
  }, [attempt]);

  const leaveWait = () => {
    void UiBackend.keyCancel();
    onPassword();
  };

  return (
    <div className="kv-stack">
      <div>
        <h2 className="cl-auth-title" tabIndex={-1} data-focus-target="">
          {quick ? t('signin.title', { name: displayName }) : t(texts.title)}
        </h2>
        {quick && <p className="kv-hint">{t(texts.quickNote)}</p>}
        <p className="kv-hint">{t(texts.subtitle)}</p>
      </div>
      <div className="cl-key-visual">
        <Usb size={34} />
        <span className={joinClasses('cl-key-pulse', running && 'active')} />
      </div>
      {error && <Callout tone="danger">{errorText(error)}</Callout>}
      {!running && (
        <Button variant="primary" className="cl-auth-submit" icon={<KeyRound />} onClick={() => void attempt()}>
          {t(texts.retry)}
        </Button>
      )}
      {/* the wait can be left at any time: the key's ceremony is cancelled */}
      <Button variant="ghost" onClick={running ? leaveWait : onPassword}>
        {quick ? t('quick.usePassword') : running ? t('action.cancel') : t('action.back')}
      </Button>
    </div>
  );
}

function SignInTotpStep({ onSignedIn, onPassword }: { onSignedIn: () => void; onPassword: () => void }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();
  const later = useLater();
  const cb = useLatest({ onSignedIn, onPassword });
  const errorId = useId();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (code.length !== 6 || busy) return;
    setBusy(true);
    setError(null);
    try {
      await UiBackend.signInTotp(code);
      if (mounted.current) cb.current.onSignedIn();
    } catch (err) {
      if (!mounted.current) return;
      const s = errorString(err);
      setError(s);
      setCode('');
      if (s === 'challenge_expired' || s === 'account_locked') {
        later(() => cb.current.onPassword(), BACK_TO_PASSWORD_MS);
      }
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <form className="kv-stack" onSubmit={submit}>
      <AuthHeading title={t('totp.title')} subtitle={t('totp.subtitle')} />
      <div className="cl-key-visual">
        <Smartphone size={34} />
      </div>
      {error && (
        <Callout tone="danger" id={errorId}>
          {errorText(error)}
        </Callout>
      )}
      <TotpCodeField code={code} onChange={setCode} describedBy={error ? errorId : undefined} />
      <Button type="submit" variant="primary" className="cl-auth-submit" loading={busy} disabled={code.length !== 6}>
        {t('totp.submit')}
      </Button>
      <Button variant="ghost" disabled={busy} onClick={onPassword}>
        {t('action.back')}
      </Button>
    </form>
  );
}

export function SignInScreen({
  info,
  lockedAfter,
  onSettings,
  onSignedIn,
  onForget,
}: {
  info: DeviceStatus;
  lockedAfter: number | null;
  onSettings: () => void;
  onSignedIn: () => void;
  onForget: () => void;
}) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [state, setState] = useState<SignInState>({ kind: 'connecting' });
  const [auth, setAuth] = useState<AuthState | null>(null);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();
  const errorId = useId();

  const start = useCallback(async () => {
    setState({ kind: 'connecting' });
    setError(null);
    let a: AuthState;
    try {
      await UiBackend.connect();
      a = await UiBackend.authState();
      if (!mounted.current) return;
      setAuth(a);
      if (!a.has_password && a.registration_open) {
        const step = await UiBackend.signIn('');
        if (!mounted.current) return;
        setState({ kind: 'setup', needsPassword: !!step.needs_password, method: step.method ?? '' });
        return;
      }
    } catch (e) {
      if (mounted.current) setState({ kind: 'offline', error: errorString(e) });
      return;
    }
    if (!a.has_password) {
      setState({ kind: 'blocked', reason: 'no_password' });
    } else if (a.passwordless) {
      try {
        await UiBackend.signInQuick();
        if (mounted.current) setState({ kind: 'key', quick: true });
      } catch (e) {
        if (!mounted.current) return;
        const err = errorString(e);
        if (err !== 'password_required') setError(err);
        setState({ kind: 'password' });
      }
    } else {
      setState({ kind: 'password' });
    }
  }, [mounted]);

  useEffect(() => {
    void start();
  }, [start]);

  const submitPassword = async (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy) return;
    setBusy(true);
    setError(null);
    try {
      const step = await UiBackend.signIn(password);
      if (!mounted.current) return;
      setPassword('');
      if (step.step === 'key' && step.can_add_key) setState({ kind: 'newkey' });
      else if (step.step === 'key') setState({ kind: 'key' });
      else if (step.step === 'totp') setState({ kind: 'totp' });
      else setState({ kind: 'setup', needsPassword: !!step.needs_password, method: step.method ?? '' });
    } catch (err) {
      if (!mounted.current) return;
      const s = errorString(err);
      if (s === 'no_security_key' || s === 'no_totp') setState({ kind: 'blocked', reason: s });
      else setError(s);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const addKeyHere = async () => {
    setBusy(true);
    setError(null);
    try {
      await UiBackend.addKeyHere();
      if (mounted.current) setState({ kind: 'setup', needsPassword: false, method: 'key' });
    } catch (err) {
      if (mounted.current) setError(errorString(err));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const toPassword = useCallback(() => {
    setError(null);
    setState({ kind: 'password' });
  }, []);

  const totpOnly = auth?.allowed_authenticators === 'password_totp';
  const hello = platformAuthenticator(info, auth);
  const texts = keyTextKeys(info, hello, totpOnly);
  const displayName = auth?.display_name ?? '';

  let body: React.ReactNode = null;
  switch (state.kind) {
    case 'connecting':
      body = (
        <div className="cl-auth-center" role="status">
          <span className="kv-spinner" aria-hidden="true" />
          <div>{t('signin.connecting')}</div>
          {info.server_host && <div className="kv-hint">{t('signin.connectingHost', { host: info.server_host })}</div>}
        </div>
      );
      break;
    case 'offline': {
      // The server answered: it refuses this device (revoked, or never to be
      // approved). Trying again cannot help: enrolling again is the way on.
      const refused = state.error.split('\x1f')[0] === 'device_not_active';
      body = (
        <div className="kv-stack">
          <Callout tone="warning" role="alert" title={t(refused ? 'signin.refusedTitle' : 'signin.offline')}>
            {errorText(state.error)}
          </Callout>
          <Button variant={refused ? 'secondary' : 'primary'} onClick={() => void start()}>
            {t('action.retry')}
          </Button>
          <div className="cl-offline-reenroll">
            <div className="kv-hint">{t('signin.revokedHint')}</div>
            <Button variant={refused ? 'primary' : 'ghost'} onClick={onForget}>
              {t('signin.reenroll')}
            </Button>
          </div>
        </div>
      );
      break;
    }
    case 'password':
      body = (
        <form className="kv-stack" onSubmit={submitPassword}>
          <AuthHeading title={t(greetingKey(auth), { name: displayName })} subtitle={t(texts.passwordSubtitle)} />
          {error && (
            <Callout tone="danger" id={errorId}>
              {errorText(error)}
            </Callout>
          )}
          <Field label={t('field.password')}>
            {(id) => (
              <TextInput
                id={id}
                type="password"
                autoComplete="current-password"
                autoFocus
                required
                aria-describedby={error ? errorId : undefined}
                aria-invalid={error ? true : undefined}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            )}
          </Field>
          <Button type="submit" variant="primary" className="cl-auth-submit" loading={busy}>
            {t('signin.continue')}
          </Button>
          <div className="cl-key-note kv-hint">
            {totpOnly ? <Smartphone size={14} /> : <KeyRound size={14} />}
            <span>{t(texts.keyNote)}</span>
          </div>
        </form>
      );
      break;
    case 'key':
      body = (
        <SignInKeyStep
          quick={!!state.quick}
          displayName={displayName}
          texts={texts}
          onSignedIn={onSignedIn}
          onPassword={toPassword}
        />
      );
      break;
    case 'totp':
      body = <SignInTotpStep onSignedIn={onSignedIn} onPassword={toPassword} />;
      break;
    case 'newkey':
      body = (
        <div className="kv-stack">
          <AuthHeading title={t('newkey.title')} subtitle={t(texts.newkeyDesc)} />
          {error && <Callout tone="danger">{errorText(error)}</Callout>}
          <Button variant="primary" className="cl-auth-submit" icon={<Plus />} loading={busy} onClick={addKeyHere}>
            {t('newkey.register')}
          </Button>
          <Button icon={<KeyRound />} disabled={busy} onClick={() => setState({ kind: 'key' })}>
            {t('newkey.useExisting')}
          </Button>
        </div>
      );
      break;
    case 'setup':
      body =
        state.method === 'totp' ? (
          <TotpSetup needsPassword={state.needsPassword} state={auth} onDone={onSignedIn} onSignInAgain={toPassword} />
        ) : (
          <FirstKeySetup
            needsPassword={state.needsPassword}
            state={auth}
            onDone={onSignedIn}
            mac={isMac(info)}
            hello={hello}
          />
        );
      break;
    case 'blocked':
      body = (
        <Callout tone="warning" role="alert" title={t('signin.blockedTitle')}>
          {t(`signin.blocked.${state.reason}`)}
        </Callout>
      );
      break;
  }

  return (
    <AuthFrame info={info} onSettings={onSettings}>
      {lockedAfter !== null && lockedAfter !== undefined && (
        <Callout tone="info" icon={<Lock />}>
          {t('signin.locked', { minutes: lockedAfter })}
        </Callout>
      )}
      <div data-signin-state={state.kind}>{body}</div>
    </AuthFrame>
  );
}
