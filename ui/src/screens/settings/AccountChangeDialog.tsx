// The one dialog that changes the password, adds a security key or removes
// one. The server wants a fresh proof of presence for each: the dialog asks
// for it only when the page holds no recent one, then runs the change and
// shows each refusal under the field it concerns.

import { KeyRound, Lock, Plus, ShieldCheck, Trash2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import { Button, Field, Modal, NewPasswordInput, TextInput } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { sixDigits, useErrorText, useMounted } from '../common';
import { formReady, routeFailure, type AccountChange } from './account';

type Phase = 'idle' | 'proof' | 'work';
type FieldName = 'current' | 'code' | 'new';

export interface AccountChangeDialogProps {
  change: AccountChange;
  passwordMin: number;
  byApp: boolean;
  proofRecent: boolean;
  onProved: () => void;
  onProofLost: () => void;
  onClose: () => void;
  onDone: (message: string) => void;
  onFail: (error: string) => void;
}

export function AccountChangeDialog(props: AccountChangeDialogProps) {
  const { change, passwordMin, byApp } = props;
  const { t } = useI18n();
  const errorText = useErrorText();
  const mounted = useMounted();
  const [needsProof, setNeedsProof] = useState(!props.proofRecent);
  const [current, setCurrent] = useState('');
  const [code, setCode] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [keyName, setKeyName] = useState('');
  const [phase, setPhase] = useState<Phase>('idle');
  const [fieldError, setFieldError] = useState<{ field: FieldName; text: string } | null>(null);
  const busyRef = useRef(false);

  const ready = formReady(change, { needsProof, byApp, current, code, newPassword, confirm, keyName }, passwordMin);
  const idle = phase === 'idle';

  const submit = async () => {
    if (!ready || busyRef.current) return;
    busyRef.current = true;
    setFieldError(null);
    try {
      if (needsProof) {
        setPhase('proof');
        await UiBackend.verifyAccount(current, byApp ? code : null);
        props.onProved();
        if (mounted.current) setNeedsProof(false);
      }
      if (mounted.current) setPhase('work');
      if (change.kind === 'password') {
        await UiBackend.changePassword(newPassword);
        props.onDone(t('account.passwordChanged'));
      } else if (change.kind === 'add') {
        const name = keyName.trim();
        await UiBackend.addSecurityKey(name, change.platform);
        props.onDone(t('account.keyAdded', { name }));
      } else {
        await UiBackend.removeSecurityKey(change.key.id);
        props.onDone(t('account.keyRemoved', { name: change.key.name }));
      }
    } catch (e) {
      const error = errorString(e);
      const { proofLost, route } = routeFailure(error);
      if (proofLost) {
        props.onProofLost();
        if (mounted.current) setNeedsProof(true);
      }
      if (mounted.current && route.to === 'field') {
        setFieldError({ field: route.field, text: errorText(route.error) ?? route.error });
        if (route.clearCode) setCode('');
      } else if (route.to === 'toast') {
        props.onFail(route.error);
      }
    } finally {
      busyRef.current = false;
      if (mounted.current) setPhase('idle');
    }
  };

  const errorOf = (field: FieldName) => (fieldError?.field === field ? fieldError.text : undefined);

  const title =
    change.kind === 'password'
      ? t('account.changePassword')
      : change.kind === 'add'
        ? t('account.addKey')
        : t('account.removeTitle', { name: change.key.name });
  const intro =
    change.kind === 'password'
      ? t('account.passwordDialogDesc')
      : change.kind === 'add'
        ? t('account.addKeyDesc')
        : change.key.allowed
          ? t('account.removeDesc')
          : t('account.removeRefusedDesc');
  const submitLabel =
    change.kind === 'password' ? t('account.savePassword') : change.kind === 'add' ? t('account.register') : t('account.remove');
  const submitIcon = change.kind === 'password' ? <Lock /> : change.kind === 'add' ? <Plus /> : <Trash2 />;

  const status =
    phase === 'proof' && !byApp ? t('account.touchExisting') : phase === 'work' && change.kind === 'add' ? t('account.touchNew') : '';

  return (
    <Modal
      open
      width={480}
      title={title}
      onClose={() => {
        if (idle) props.onClose();
      }}
      footer={
        <>
          <Button variant="ghost" disabled={!idle} onClick={props.onClose}>
            {t('action.cancel')}
          </Button>
          <Button
            type="submit"
            form="account-change-form"
            variant={change.kind === 'remove' ? 'danger' : 'primary'}
            icon={submitIcon}
            loading={!idle}
            disabled={idle && !ready}
          >
            {submitLabel}
          </Button>
        </>
      }
    >
      <form
        id="account-change-form"
        className="kv-stack cl-account-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p className="cl-dialog-text">{intro}</p>
        {needsProof ? (
          <>
            <Field label={t('account.current')} hint={byApp ? t('account.proofHintTotp') : t('account.proofHint')} error={errorOf('current')}>
              {(id) => (
                <TextInput
                  id={id}
                  type="password"
                  autoComplete="current-password"
                  value={current}
                  disabled={!idle}
                  onChange={(e) => setCurrent(e.target.value)}
                />
              )}
            </Field>
            {byApp && (
              <Field label={t('totp.code')} hint={t('account.totpHint')} error={errorOf('code')}>
                {(id) => (
                  <TextInput
                    id={id}
                    inputMode="numeric"
                    autoComplete="one-time-code"
                    placeholder="123456"
                    value={code}
                    disabled={!idle}
                    onChange={(e) => setCode(sixDigits(e.target.value))}
                  />
                )}
              </Field>
            )}
          </>
        ) : (
          <p className="cl-proved">
            <ShieldCheck size={16} aria-hidden="true" /> {t('account.proved')}
          </p>
        )}
        {change.kind === 'password' && (
          <>
            <Field label={t('account.new')} hint={t('account.newHint', { min: passwordMin })} error={errorOf('new')}>
              {(id) => (
                <NewPasswordInput id={id} value={newPassword} disabled={!idle} onChange={(e) => setNewPassword(e.target.value)} />
              )}
            </Field>
            <Field
              label={t('account.confirm')}
              error={confirm !== '' && confirm !== newPassword ? t('err.password_mismatch') : undefined}
            >
              {(id) => <NewPasswordInput id={id} value={confirm} disabled={!idle} onChange={(e) => setConfirm(e.target.value)} />}
            </Field>
          </>
        )}
        {change.kind === 'add' && (
          <Field label={t('account.keyName')} hint={t('account.keyNameHint')}>
            {(id) => (
              <TextInput
                id={id}
                maxLength={64}
                placeholder={t('account.keyNamePlaceholder')}
                value={keyName}
                disabled={!idle}
                onChange={(e) => setKeyName(e.target.value)}
              />
            )}
          </Field>
        )}
        <div className="cl-account-status" role="status" aria-live="polite">
          {status && (
            <>
              <KeyRound size={16} aria-hidden="true" /> {status}
            </>
          )}
        </div>
      </form>
    </Modal>
  );
}
