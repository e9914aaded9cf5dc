import { useState, type FormEvent } from 'react';
import { Shield, Usb } from 'lucide-react';
import { UiBackend } from '../../backend/UiBackend';
import type { AuthState } from '../../backend/types';
import { Button, Callout, Field, NewPasswordInput, Segmented, TextInput } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { platformKey } from '../../i18n/i18n';
import { errorString, useErrorText, useMounted } from '../common';
import { AuthHeading } from './AuthFrame';

export const DEFAULT_PASSWORD_MIN = 14;

export function passwordMinOf(state: AuthState | null | undefined): number {
  const n = state?.password_min;
  return typeof n === 'number' && Number.isFinite(n) ? n : DEFAULT_PASSWORD_MIN;
}

/** The two new-password fields side by side. */
export function NewPasswordFields({
  min,
  password,
  confirm,
  onPassword,
  onConfirm,
  disabled,
}: {
  min: number;
  password: string;
  confirm: string;
  onPassword: (v: string) => void;
  onConfirm: (v: string) => void;
  disabled?: boolean;
}) {
  const { t } = useI18n();
  return (
    <div className="kv-grid-2">
      <Field label={t('field.newPassword')} hint={t('hint.password', { min })}>
        {(id) => (
          <NewPasswordInput
            id={id}
            required
            minLength={min}
            autoFocus
            disabled={disabled}
            value={password}
            onChange={(e) => onPassword(e.target.value)}
          />
        )}
      </Field>
      <Field label={t('field.confirmPassword')}>
        {(id) => (
          <NewPasswordInput
            id={id}
            required
            disabled={disabled}
            value={confirm}
            onChange={(e) => onConfirm(e.target.value)}
          />
        )}
      </Field>
    </div>
  );
}

type Method = 'hello' | 'key';

export function FirstKeySetup({
  needsPassword,
  state,
  onDone,
  mac,
  hello,
}: {
  needsPassword: boolean;
  state: AuthState | null;
  onDone: () => void;
  mac: boolean;
  hello: boolean;
}) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const min = passwordMinOf(state);
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [method, setMethod] = useState<Method>(hello ? 'hello' : 'key');
  const defaultName = (m: Method) => (m === 'hello' ? t(platformKey('account.helloName')) : t('key.defaultName'));
  const [keyName, setKeyName] = useState(() => defaultName(hello ? 'hello' : 'key'));
  const [nameTouched, setNameTouched] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();

  const useHello = hello && method === 'hello';
  const v = (base: string, helloKey: string) => (hello ? platformKey(helloKey) : base);

  const chooseMethod = (m: Method) => {
    setMethod(m);
    if (!nameTouched) setKeyName(defaultName(m));
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (needsPassword && password.length < min) return;
    if (needsPassword && password !== confirm) {
      setError('password_mismatch');
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await UiBackend.firstSetup(needsPassword ? password : null, keyName.trim(), mac ? null : useHello);
      if (mounted.current) onDone();
    } catch (err) {
      if (mounted.current) setError(errorString(err));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <form className="kv-stack" onSubmit={submit}>
      <AuthHeading
        title={t('setup.title')}
        subtitle={
          needsPassword
            ? t(v('setup.subtitlePassword', 'setup.subtitlePasswordHello'))
            : t(v('setup.subtitleKey', 'setup.subtitleKeyHello'))
        }
      />
      <Callout tone="info" icon={<Shield />}>
        {t(v('setup.why', 'setup.whyHello'))}
      </Callout>
      {error && <Callout tone="danger">{errorText(error)}</Callout>}
      {hello && (
        <Field label={t('setup.method')}>
          {() => (
            <Segmented<Method>
              ariaLabel={t('setup.method')}
              value={method}
              onChange={chooseMethod}
              options={[
                { value: 'hello', label: t(platformKey('setup.methodHello')) },
                { value: 'key', label: t('setup.methodKey') },
              ]}
            />
          )}
        </Field>
      )}
      {needsPassword && (
        <NewPasswordFields
          min={min}
          password={password}
          confirm={confirm}
          onPassword={setPassword}
          onConfirm={setConfirm}
          disabled={busy}
        />
      )}
      <Field label={t('key.name')} hint={useHello ? t(platformKey('setup.nameHintHello')) : t('key.nameHint')}>
        {(id) => (
          <TextInput
            id={id}
            maxLength={64}
            required
            disabled={busy}
            value={keyName}
            onChange={(e) => {
              setNameTouched(true);
              setKeyName(e.target.value);
            }}
          />
        )}
      </Field>
      <Button type="submit" variant="primary" className="cl-auth-submit" icon={<Usb />} loading={busy}>
        {useHello ? t(platformKey('setup.submitHello')) : t('setup.submit')}
      </Button>
      {busy && (
        <div className="kv-hint">
          {mac ? t('setup.touch_mac') : useHello ? t(platformKey('setup.touchHello')) : t('setup.touch')}
        </div>
      )}
    </form>
  );
}
