// The page's side of a security-key ceremony: shows what the key expects and
// asks for its PIN, driven only by the events "key-status" and "key-pin".

import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { Fingerprint, KeyRound, LoaderCircle, Nfc, Usb } from 'lucide-react';
import { UiBackend } from '../backend/UiBackend';
import type { PinRequest } from '../backend/types';
import { Button, Callout, Field, Modal, TextInput, joinClasses } from '../components';
import { useI18n } from '../i18n/I18nProvider';
import { isPhone } from '../i18n/i18n';
import { codePoints } from './common';

const FORM_ID = 'kv-key-pin';

export function pinFloor(request: PinRequest | null): number {
  const min = Number(request?.min_length);
  return Math.max(4, Number.isFinite(min) ? min : 0);
}

function statusIcon(word: string): ReactNode {
  switch (word) {
    case 'insert':
      return isPhone ? <Nfc size={28} /> : <Usb size={28} />;
    case 'touch':
      return <KeyRound size={28} />;
    case 'fingerprint':
    case 'fingerprint_retry':
      return <Fingerprint size={28} />;
    default:
      return <LoaderCircle size={28} className="cl-spin" />;
  }
}

export function KeyPromptDialog() {
  const { t } = useI18n();
  const [status, setStatus] = useState<string | null>(null);
  const [request, setRequest] = useState<PinRequest | null>(null);
  const [pin, setPin] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [mismatch, setMismatch] = useState(false);

  useEffect(() => {
    const offStatus = UiBackend.listen<string>('key-status', (word) => {
      if (word === 'done') {
        setStatus(null);
        setRequest(null);
      } else {
        setStatus(String(word));
      }
    });
    const offPin = UiBackend.listen<PinRequest>('key-pin', (req) => {
      setPin('');
      setConfirmation('');
      setMismatch(false);
      setRequest(req && typeof req === 'object' ? req : null);
    });
    return () => {
      offStatus();
      offPin();
    };
  }, []);

  const cancel = () => {
    setRequest(null);
    setStatus(null);
    setPin('');
    setConfirmation('');
    void UiBackend.keyCancel();
  };

  const isNew = !!request?.new;
  const canContinue = codePoints(pin) >= pinFloor(request) && (!isNew || confirmation !== '');

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!request || !canContinue) return;
    if (isNew && pin !== confirmation) {
      setMismatch(true);
      return;
    }
    const value = pin;
    setPin('');
    setConfirmation('');
    setRequest(null);
    setStatus('working');
    void UiBackend.keyPin(value);
  };

  if (request) {
    const showRetries = !isNew && request.retries !== null && request.retries !== undefined;
    return (
      <Modal
        open
        onClose={cancel}
        width={460}
        title={t(isNew ? 'kd.newTitle' : 'kd.pinTitle')}
        description={
          isNew ? t('kd.newDesc', { n: request.min_length }) : t(isPhone ? 'kd.pinDesc_phone' : 'kd.pinDesc')
        }
        footer={
          <>
            <Button onClick={cancel}>{t('action.cancel')}</Button>
            <Button type="submit" form={FORM_ID} variant="primary" icon={<KeyRound />} disabled={!canContinue}>
              {t('kd.continue')}
            </Button>
          </>
        }
      >
        <form id={FORM_ID} className="kv-stack" onSubmit={submit}>
          {request.fingerprint_blocked && <Callout tone="warning">{t('kd.fingerprintBlocked')}</Callout>}
          {request.wrong && (
            <Callout tone="danger" id={`${FORM_ID}-wrong`}>
              {t('kd.wrong')}
            </Callout>
          )}
          <Field
            label={t(isNew ? 'kd.newPin' : 'kd.pin')}
            hint={showRetries ? t('kd.retries', { n: request.retries }) : undefined}
          >
            {(id) => (
              <TextInput
                id={id}
                type="password"
                autoComplete="off"
                autoFocus
                aria-describedby={request.wrong ? `${FORM_ID}-wrong` : undefined}
                aria-invalid={request.wrong ? true : undefined}
                value={pin}
                onChange={(e) => {
                  setMismatch(false);
                  setPin(e.target.value);
                }}
              />
            )}
          </Field>
          {isNew && (
            <Field label={t('kd.confirmPin')} error={mismatch ? t('kd.mismatch') : undefined}>
              {(id) => (
                <TextInput
                  id={id}
                  type="password"
                  autoComplete="off"
                  value={confirmation}
                  onChange={(e) => {
                    setMismatch(false);
                    setConfirmation(e.target.value);
                  }}
                />
              )}
            </Field>
          )}
        </form>
      </Modal>
    );
  }

  if (status) {
    const textKey = status === 'insert' && isPhone ? 'kd.insert_phone' : `kd.${status}`;
    return (
      <Modal open onClose={cancel} width={420} title={t('kd.title')} footer={<Button onClick={cancel}>{t('action.cancel')}</Button>}>
        <div className="cl-key-status" role="status" aria-live="polite">
          <span className={joinClasses('cl-key-icon', status)}>{statusIcon(status)}</span>
          <div>{t(textKey)}</div>
        </div>
      </Modal>
    );
  }

  return null;
}
