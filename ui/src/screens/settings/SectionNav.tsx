// The list of settings sections. In a narrow window it is one row that
// scrolls sideways: the side where more sections wait fades out under a
// chevron that scrolls on when clicked, and the chosen section is scrolled
// into sight. The keyboard reaches every entry with Tab.

import { ChevronLeft, ChevronRight } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { joinClasses } from '../../components';

export interface SectionEntry<S extends string> {
  id: S;
  icon: ReactNode;
  label: string;
}

/** Which ends of a sideways scrolling box hide some of its content. */
interface Hidden {
  start: boolean;
  end: boolean;
}

/** How far from an edge an entry must stop to be clear of the edge's fade. */
const FADE_PX = 56;

/** Scrolls the row just enough to show `entry` whole and clear of the fades; the page itself never moves. */
function bringIntoSight(row: HTMLElement, entry: HTMLElement) {
  if (row.scrollWidth <= row.clientWidth) return;
  const box = row.getBoundingClientRect();
  const at = entry.getBoundingClientRect();
  if (at.left < box.left + FADE_PX) row.scrollLeft -= box.left + FADE_PX - at.left;
  else if (at.right > box.right - FADE_PX) row.scrollLeft += at.right - (box.right - FADE_PX);
}

/** What of the row lies beyond either edge; a pixel of rounding is no content. */
function hiddenOf(row: HTMLElement): Hidden {
  const left = Math.abs(row.scrollLeft);
  return { start: left > 1, end: row.scrollWidth - row.clientWidth - left > 1 };
}

export function SectionNav<S extends string>({
  label,
  entries,
  current,
  onChoose,
}: {
  label: string;
  entries: readonly SectionEntry<S>[];
  current: S;
  onChoose: (section: S) => void;
}) {
  const row = useRef<HTMLElement>(null);
  const [hidden, setHidden] = useState<Hidden>({ start: false, end: false });

  const measure = useCallback(() => {
    const el = row.current;
    if (!el) return;
    const next = hiddenOf(el);
    setHidden((h) => (h.start === next.start && h.end === next.end ? h : next));
  }, []);

  // the labels change with the language: measured after every drawing
  useLayoutEffect(measure);
  useLayoutEffect(() => {
    const el = row.current;
    if (!el) return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);

  // the chosen section is in sight, whatever the width
  useEffect(() => {
    const chosen = row.current?.querySelector<HTMLElement>('[aria-current="page"]');
    if (row.current && chosen) bringIntoSight(row.current, chosen);
  }, [current]);

  const scrollOn = (direction: 1 | -1) => {
    const el = row.current;
    if (!el) return;
    const still = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    el.scrollBy({ left: direction * el.clientWidth * 0.7, behavior: still ? 'auto' : 'smooth' });
  };

  return (
    <div className="cl-settings-sections" data-hidden-start={hidden.start || undefined} data-hidden-end={hidden.end || undefined}>
      <nav
        ref={row}
        aria-label={label}
        onScroll={measure}
        // the browser shows a focused entry only when it was out of sight: half in it stays half hidden
        onFocus={(e) => row.current && bringIntoSight(row.current, e.target)}
      >
        {entries.map((s) => (
          <button
            key={s.id}
            type="button"
            className={joinClasses(current === s.id && 'active')}
            aria-current={current === s.id ? 'page' : undefined}
            onClick={() => onChoose(s.id)}
          >
            {s.icon} {s.label}
          </button>
        ))}
      </nav>
      {/* pointer help only: the keyboard reaches the hidden entries with Tab */}
      {hidden.start && (
        <span className="cl-settings-more start" aria-hidden="true" onClick={() => scrollOn(-1)}>
          <ChevronLeft size={16} />
        </span>
      )}
      {hidden.end && (
        <span className="cl-settings-more end" aria-hidden="true" onClick={() => scrollOn(1)}>
          <ChevronRight size={16} />
        </span>
      )}
    </div>
  );
}
