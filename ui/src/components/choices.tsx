// Controls that choose: an on/off switch with its label, and a segmented
// row of options that behaves as a radio group.

import { useId, type ReactNode } from 'react';
import { joinClasses } from './classes';
import { useRadioGroup } from './radioGroup';

export interface SwitchProps {
  label: ReactNode;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (value: boolean) => void;
}

export function Switch({ label, description, checked, disabled, onChange }: SwitchProps) {
  const id = useId();
  return (
    <div className={joinClasses('kv-switch-row', disabled && 'kv-disabled')} aria-disabled={disabled || undefined}>
      <div className="kv-switch-text">
        <label className="kv-switch-label" htmlFor={id}>
          {label}
        </label>
        {description !== undefined && (
          <div className="kv-hint" id={`${id}-desc`}>
            {description}
          </div>
        )}
      </div>
      <button
        id={id}
        aria-describedby={description !== undefined ? `${id}-desc` : undefined}
        type="button"
        role="switch"
        aria-checked={checked}
        disabled={disabled}
        className={joinClasses('kv-switch', checked && 'kv-switch-on')}
        onClick={() => onChange(!checked)}
      >
        <span className="kv-switch-thumb" />
      </button>
    </div>
  );
}

export interface SegmentedProps<T extends string> {
  ariaLabel: string;
  options: { value: T; label: ReactNode }[];
  value: T;
  onChange: (value: T) => void;
}

export function Segmented<T extends string>({ ariaLabel, options, value, onChange }: SegmentedProps<T>) {
  const group = useRadioGroup(
    options.map((o) => o.value),
    value,
    onChange,
  );
  return (
    <div className="kv-segmented" role="radiogroup" aria-label={ariaLabel} onKeyDown={group.onKeyDown}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          {...group.radio(o.value)}
          className={joinClasses('kv-segment', o.value === value && 'kv-segment-on')}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
