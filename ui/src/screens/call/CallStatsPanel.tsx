// The statistics panel over the stage: network, then one section per stream.

import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import type { ConversationSummary } from '../../backend/types';
import type { CallEngineLike, CallStats, StreamStats } from '../../calls/types';
import { joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { participantName } from './layout';

export interface StatRow {
  label: string;
  value: string;
  warn: boolean;
}

type T = (key: string, values?: Record<string, string | number>) => string;

/** The network rows of a snapshot. */
export function networkRows(t: T, s: CallStats): StatRow[] {
  return [
    { label: t('call.statsRtt'), value: s.rttMs !== undefined ? `${s.rttMs} ms` : '—', warn: (s.rttMs ?? 0) >= 250 },
    { label: t('call.statsUp'), value: s.availableKbps !== undefined ? `${s.availableKbps} kb/s` : '—', warn: false },
    { label: t('call.statsRoute'), value: s.route || '—', warn: false },
  ];
}

/** The rows of one stream section. */
export function streamRows(t: T, s: StreamStats): StatRow[] {
  const rows: StatRow[] = [{ label: t('call.statsRate'), value: `${s.kbps} kb/s`, warn: false }];
  if (s.width !== undefined) {
    const fps = s.fps !== undefined ? ` · ${s.fps} ${t('call.statsFps')}` : '';
    rows.push({ label: t('call.statsImage'), value: `${s.width}×${s.height ?? 0}${fps}`, warn: false });
  }
  if (s.lossPct !== undefined) rows.push({ label: t('call.statsLoss'), value: `${s.lossPct} %`, warn: s.lossPct >= 2 });
  if (s.jitterMs !== undefined) rows.push({ label: t('call.statsJitter'), value: `${s.jitterMs} ms`, warn: s.jitterMs >= 30 });
  if (s.concealedPct !== undefined) {
    rows.push({ label: t('call.statsConcealed'), value: `${s.concealedPct} %`, warn: s.concealedPct >= 3 });
  }
  if (s.bufferMs !== undefined) rows.push({ label: t('call.statsBuffer'), value: `${s.bufferMs} ms`, warn: false });
  if (s.dropped !== undefined && s.dropped > 0) rows.push({ label: t('call.statsDropped'), value: String(s.dropped), warn: true });
  if (s.limited) rows.push({ label: t('call.statsLimited'), value: t(`call.statsLimit.${s.limited}`), warn: true });
  return rows;
}

/**
 * A stream section's heading: what is sent for our own streams; for another
 * participant's, the name (or "…"), " · " and what.
 */
export function streamHeading(t: T, s: StreamStats, name: string): string {
  return s.direction === 'out' ? t(`call.statsOut.${s.what}`) : `${name} · ${t(`call.statsIn.${s.what}`)}`;
}

function Rows({ rows, className }: { rows: StatRow[]; className?: string }) {
  return (
    <dl className={joinClasses('cw-stats-rows', className)}>
      {rows.map((r) => (
        <div key={r.label} className={joinClasses('cw-stats-row', r.warn && 'warn')}>
          <dt>{r.label}</dt>
          <dd>{r.value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function CallStatsPanel({
  engine,
  conversation,
  onClose,
}: {
  engine: CallEngineLike | null;
  conversation: ConversationSummary | null;
  onClose: () => void;
}) {
  const { t } = useI18n();
  const [stats, setStats] = useState<CallStats | null>(null);
  useEffect(() => {
    if (!engine) return;
    let open = true;
    const ask = () =>
      engine.stats().then(
        (s) => {
          if (open) setStats(s);
        },
        () => undefined,
      );
    void ask();
    const timer = setInterval(ask, 1000);
    return () => {
      open = false;
      clearInterval(timer);
    };
  }, [engine]);

  const heading = (s: StreamStats) => streamHeading(t, s, participantName(conversation, s.participant));

  return (
    <aside className="cw-stats" aria-label={t('call.stats')}>
      <div className="cw-stats-head">
        <h2>{t('call.stats')}</h2>
        <button type="button" className="cw-stats-close" aria-label={t('action.close')} onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      {!stats ? (
        <p className="kv-hint">…</p>
      ) : (
        <>
          <Rows rows={networkRows(t, stats)} className="cw-stats-net" />
          {stats.streams.map((s) => (
            <section key={s.key} className="cw-stats-stream" data-key={s.key}>
              <h3>
                {heading(s)} {s.codec && <span className="cw-stats-codec">{s.codec}</span>}
              </h3>
              <Rows rows={streamRows(t, s)} />
            </section>
          ))}
        </>
      )}
    </aside>
  );
}
