import { Field, TextInput } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { sixDigits } from '../common';

/** The six-digit authenticator code input; keeps only digits, at most six. */
export function TotpCodeField({
  code,
  onChange,
  error,
  describedBy,
}: {
  code: string;
  onChange: (code: string) => void;
  error?: string | null;
  /** The id of an error the form shows above the field. */
  describedBy?: string;
}) {
  const { t } = useI18n();
  return (
    <Field label={t('totp.code')} error={error ?? undefined}>
      {(id) => (
        <TextInput
          id={id}
          className="cl-code-input"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="123456"
          autoFocus
          required
          aria-describedby={describedBy}
          aria-invalid={describedBy ? true : undefined}
          value={code}
          onChange={(e) => onChange(sixDigits(e.target.value))}
        />
      )}
    </Field>
  );
}
