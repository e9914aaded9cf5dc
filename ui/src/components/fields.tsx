// Form fields: a labelled field with its hint or error, and the text inputs,
// text areas and selects that take their description from the field around them.

import {
  createContext,
  useContext,
  useId,
  type InputHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';
import { joinClasses } from './classes';

/** How a field's control is described: the id of its error or hint, and whether it is in error. */
export interface FieldAria {
  describedBy: string | undefined;
  invalid: boolean;
}

interface FieldInfo extends FieldAria {
  id: string;
}

const FieldContext = createContext<FieldInfo | null>(null);

export interface FieldProps {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  inline?: boolean;
  /** Draws the control with the id the label points to; a control other than
   *  TextInput, TextArea or Select takes its description from the second argument. */
  children: (id: string, aria: FieldAria) => ReactNode;
}

export function Field({ label, hint, error, inline, children }: FieldProps) {
  const id = useId();
  const hasError = !!error;
  const hasHint = !hasError && !!hint;
  const info: FieldInfo = {
    id,
    describedBy: hasError ? `${id}-error` : hasHint ? `${id}-hint` : undefined,
    invalid: hasError,
  };
  return (
    <FieldContext.Provider value={info}>
      <div className={joinClasses('kv-field', inline && 'kv-field-inline', hasError && 'kv-field-error')}>
        {label !== undefined && (
          <label className="kv-label" htmlFor={id}>
            {label}
          </label>
        )}
        {children(id, { describedBy: info.describedBy, invalid: info.invalid })}
        {hasError ? (
          <div className="kv-error-text" id={`${id}-error`} role="alert">
            {error}
          </div>
        ) : hasHint ? (
          <div className="kv-hint" id={`${id}-hint`}>
            {hint}
          </div>
        ) : null}
      </div>
    </FieldContext.Provider>
  );
}

/** The description and error state a control inside a Field gets when it carries the field's id. */
function useFieldAria(id: string | undefined, own: { describedBy?: string; invalid?: unknown }) {
  const field = useContext(FieldContext);
  if (!field || !id || field.id !== id) return {};
  const describedBy = joinClasses(own.describedBy, field.describedBy) || undefined;
  return {
    'aria-describedby': describedBy,
    'aria-invalid': own.invalid !== undefined ? (own.invalid as boolean) : field.invalid || undefined,
  };
}

export function TextInput({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  const aria = useFieldAria(rest.id, { describedBy: rest['aria-describedby'], invalid: rest['aria-invalid'] });
  return <input {...rest} {...aria} className={joinClasses('kv-input', className)} />;
}

/** A password input that browsers and password managers treat as a new password. */
export function NewPasswordInput({ id, ...rest }: Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'autoComplete'>) {
  return <TextInput id={id} type="password" autoComplete="new-password" {...rest} />;
}

export function TextArea({ className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  const aria = useFieldAria(rest.id, { describedBy: rest['aria-describedby'], invalid: rest['aria-invalid'] });
  return <textarea {...rest} {...aria} className={joinClasses('kv-input kv-textarea', className)} />;
}

export function Select({ className, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  const aria = useFieldAria(rest.id, { describedBy: rest['aria-describedby'], invalid: rest['aria-invalid'] });
  return <select {...rest} {...aria} className={joinClasses('kv-input kv-select', className)} />;
}
