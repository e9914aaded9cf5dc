import { useId, useState, type FormEvent } from 'react';
import { KeyRound } from 'lucide-react';
import { UiBackend } from '../../backend/UiBackend';
import type { DeviceStatus } from '../../backend/types';
import { Button, Callout, Field, NewPasswordInput } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { errorCode } from '../../i18n/errorText';
import { errorString, useErrorText, useMounted, useSignOut } from '../common';
import { AuthFrame, AuthHeading } from './AuthFrame';

export function PasswordRequiredScreen({
  info,
  min,
  onDone,
  onSignedOut,
}: {
  info: DeviceStatus;
  min: number;
  onDone: () => void;
  onSignedOut: () => void;
}) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errorId = useId();
  const mounted = useMounted();

  const valid = password.length >= min && password === confirm;

  const signOutAndTell = useSignOut();
  const signOut = async () => {
    await signOutAndTell();
    onSignedOut();
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !valid) return;
    setBusy(true);
    setError(null);
    try {
      await UiBackend.changePassword(password);
      if (mounted.current) onDone();
    } catch (err) {
      const code = errorCode(errorString(err));
      if (code === 'verification_required') {
        await signOut();
        return;
      }
      if (mounted.current) setError(code);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <AuthFrame info={info}>
      <form className="kv-stack" onSubmit={submit}>
        <AuthHeading title={t('pwreq.title')} subtitle={t('pwreq.subtitle')} />
        {error && (
          <Callout tone="danger" id={errorId}>
            {errorText(error)}
          </Callout>
        )}
        <Field label={t('account.new')} hint={t('account.newHint', { min })}>
          {(id) => (
            <NewPasswordInput
              id={id}
              autoFocus
              aria-describedby={error ? errorId : undefined}
              aria-invalid={error ? true : undefined}
              disabled={busy}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          )}
        </Field>
        <Field
          label={t('account.confirm')}
          error={confirm !== '' && confirm !== password ? t('err.password_mismatch') : undefined}
        >
          {(id) => (
            <NewPasswordInput
              id={id}
              disabled={busy}
              value={confirm}
              onChange={(e) => setConfirm(e.target.value)}
            />
          )}
        </Field>
        <Button
          type="submit"
          variant="primary"
          className="cl-auth-submit"
          icon={<KeyRound />}
          loading={busy}
          disabled={!valid}
        >
          {t('account.savePassword')}
        </Button>
        <Button variant="ghost" disabled={busy} onClick={() => void signOut()}>
          {t('pwreq.signOut')}
        </Button>
      </form>
    </AuthFrame>
  );
}
