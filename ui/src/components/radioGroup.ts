import { useCallback, type KeyboardEvent } from 'react';

/**
 * Keyboard behaviour of a group of role="radio" elements: only the chosen one
 * is in the Tab order; the arrow keys choose the next or previous option (and
 * wrap around), Home and End the first and last, and the focus follows.
 * The radios must be drawn in the order of `values` inside the element that
 * gets `onKeyDown`.
 */
export function useRadioGroup<T>(values: readonly T[], value: T, onChange: (value: T) => void, disabled = false) {
  const onKeyDown = useCallback(
    (e: KeyboardEvent<HTMLElement>) => {
      if (disabled || values.length === 0 || e.altKey || e.ctrlKey || e.metaKey) return;
      const forward = e.key === 'ArrowRight' || e.key === 'ArrowDown';
      const back = e.key === 'ArrowLeft' || e.key === 'ArrowUp';
      if (!forward && !back && e.key !== 'Home' && e.key !== 'End') return;
      e.preventDefault();
      const radios = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="radio"]')];
      const focusedAt = radios.indexOf(document.activeElement as HTMLElement);
      const from = focusedAt >= 0 ? focusedAt : Math.max(0, values.indexOf(value));
      const n = values.length;
      const next = e.key === 'Home' ? 0 : e.key === 'End' ? n - 1 : (from + (forward ? 1 : -1) + n) % n;
      if (values[next] !== value) onChange(values[next]);
      radios[next]?.focus();
    },
    [values, value, onChange, disabled],
  );

  const chosen = values.includes(value) ? value : values[0];
  const radio = (v: T) => ({
    role: 'radio' as const,
    'aria-checked': v === value,
    tabIndex: v === chosen ? 0 : -1,
  });

  return { onKeyDown, radio };
}
