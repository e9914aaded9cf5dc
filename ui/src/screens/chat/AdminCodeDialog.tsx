// Opening the organisation's administration: the request, and the dialog
// that asks for the authenticator code when the server wants one (again after
// a wrong code).

import { useState } from 'react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import { Button, Modal } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text, errorCode } from '../../i18n/errorText';
import { TotpCodeField } from '../signin/TotpCodeField';

interface CodePrompt {
  code: string;
  error: string | null;
}

export interface AdminOpening {
  busy: boolean;
  /** The code being typed while the dialog is open; null while it is closed. */
  prompt: CodePrompt | null;
  setPrompt: (prompt: CodePrompt | null) => void;
  /** Asks to open the administration, with the typed code or first without one. */
  open: (code: string | null) => Promise<void>;
}

export function useAdminOpening(onFail: (e: unknown) => void): AdminOpening {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [prompt, setPrompt] = useState<CodePrompt | null>(null);

  const open = async (code: string | null) => {
    setBusy(true);
    try {
      await UiBackend.openAdmin(code);
      setPrompt(null);
    } catch (e) {
      const error = errorString(e);
      const codeOf = errorCode(error);
      if (codeOf === 'totp_required') setPrompt({ code: '', error: null });
      else if (codeOf === 'invalid_totp' && code !== null) setPrompt({ code: '', error: error_text(t, error) });
      else if (error !== 'key_cancelled') {
        setPrompt(null);
        onFail(error);
      }
    } finally {
      setBusy(false);
    }
  };

  return { busy, prompt, setPrompt, open };
}

export function AdminCodeDialog({ admin }: { admin: AdminOpening }) {
  const { t } = useI18n();
  const { busy, prompt, setPrompt, open } = admin;
  return (
    <Modal
      open={prompt !== null}
      onClose={() => {
        if (!busy) setPrompt(null);
      }}
      title={t('adminCode.title')}
      description={t('adminCode.desc')}
      footer={
        <>
          <Button disabled={busy} onClick={() => setPrompt(null)}>
            {t('action.cancel')}
          </Button>
          <Button
            variant="primary"
            loading={busy}
            disabled={prompt?.code.length !== 6}
            onClick={() => prompt && void open(prompt.code)}
          >
            {t('adminCode.open')}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (prompt?.code.length === 6 && !busy) void open(prompt.code);
        }}
      >
        <TotpCodeField code={prompt?.code ?? ''} error={prompt?.error} onChange={(code) => setPrompt({ code, error: null })} />
      </form>
    </Modal>
  );
}
