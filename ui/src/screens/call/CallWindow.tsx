// The call window: the participants as video tiles or portraits, the
// controls, the statistics panel, and the report of the call to the other
// windows every second. The page holds at most one engine; the window serves
// one call and closes after it.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { BarChart3, ChevronLeft, Lock, Maximize, Mic, MicOff, Minimize, MonitorUp, PhoneOff, Video, VideoOff } from 'lucide-react';
import type { Prefs } from '../../app/prefs';
import type { CallRoute } from '../../app/routes';
import { shellBridge } from '../../backend/bridge';
import { demoBackend } from '../../backend/demo';
import { DemoCallEngine } from '../../backend/demoCall';
import type { ConversationSummary } from '../../backend/types';
import { errorString, UiBackend } from '../../backend/UiBackend';
import { CallEngine } from '../../calls/engine';
import { callCapabilities } from '../../calls/capabilities';
import { logCall } from '../../calls/log';
import { forgetPageEngine, pageEngine, startPageEngine, watchPageEngine } from '../../calls/pageEngine';
import { playRingPattern, ringback } from '../../calls/ring';
import type { CallEngineLike, CallView, ShareSurface } from '../../calls/types';
import { Avatar, Button, Callout, joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { useErrorText } from '../common';
import { callStatusText, formatCallDuration } from '../chat/format';
import { CallStatsPanel } from './CallStatsPanel';
import { CallTile } from './CallTile';
import { buildTiles, gridClass, portraits, stageKey, unnamedParticipants, type TileEntry } from './layout';
import { SharePicker } from './SharePicker';

const REPORT_MS = 1000;
const CLOSE_AFTER_END_MS = 1500;

/** The window's engine was started with its route, before the window showed (its start may have failed since). */
let startedBeforeRender = false;

function CallButton({
  icon,
  label,
  pressed,
  active,
  danger,
  expanded,
  onClick,
}: {
  icon: React.ReactNode;
  label: string;
  pressed?: boolean;
  active?: boolean;
  danger?: boolean;
  expanded?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={joinClasses('cw-btn', active && 'active', danger && 'danger')}
      aria-pressed={pressed}
      aria-expanded={expanded}
      title={label}
      onClick={onClick}
    >
      <span className="cw-btn-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="cw-btn-label">{label}</span>
    </button>
  );
}

/**
 * Starts the call of a window given its route in the program, before the
 * window's first render: the join does not wait for the page to draw. The
 * window takes the running engine when it shows.
 */
export function startCallAtOnce(call: CallRoute, prefs: () => Prefs): void {
  if (!shellBridge() || pageEngine()) return;
  startedBeforeRender = true;
  startPageEngine((onChange) => new CallEngine(call.conversation, prefs, onChange), call.video);
}

export function CallWindow({ call, prefs, onMinimize }: { call: CallRoute; prefs: Prefs; onMinimize?: () => void }) {
  const { t } = useI18n();
  const inShell = !!shellBridge();
  const [view, setView] = useState<CallView | null>(null);
  // The raw error is kept and put in words as shown, so that it follows the
  // language (which may arrive after the failure).
  const [error, setError] = useState<string | null>(null);
  const errorText = useErrorText();
  const fail = (e: unknown) => setError(e instanceof Error ? e.message : errorString(e));
  const [conv, setConv] = useState<ConversationSummary | null>(null);
  const [me, setMe] = useState<string | null>(null);
  const [pinned, setPinned] = useState<string | null>(null);
  const [full, setFull] = useState(false);
  const [picker, setPicker] = useState(false);
  const [statsOpen, setStatsOpen] = useState(() => !inShell && demoBackend.switches.stats);
  const [, setTick] = useState(0);
  const [engine, setEngine] = useState<CallEngineLike | null>(pageEngine);
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const canShare = useMemo(() => callCapabilities().screen, []);

  const loadConversation = useCallback(() => {
    UiBackend.conversations().then(
      (list) => setConv(list.find((c) => c.id === call.conversation) ?? null),
      () => undefined,
    );
  }, [call.conversation]);

  // One engine per page: started when the window opens (in the program,
  // before its first render), and again when a new call of this
  // conversation is answered while the window shows why the last one could
  // not start.
  const startEngine = useCallback(() => {
    startPageEngine(
      (onChange) =>
        inShell
          ? new CallEngine(call.conversation, () => prefsRef.current, onChange)
          : new DemoCallEngine(call.conversation, onChange),
      call.video,
    );
    setEngine(pageEngine());
    UiBackend.callRingStop().catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(
    () => watchPageEngine({ view: setView, failed: (e) => setError(e instanceof Error ? e.message : errorString(e)) }),
    [],
  );
  useEffect(() => {
    if (startedBeforeRender) {
      startedBeforeRender = false;
      setEngine(pageEngine());
      UiBackend.callRingStop().catch(() => undefined);
    } else {
      startEngine();
    }
  }, [startEngine]);

  useEffect(() => {
    loadConversation();
    UiBackend.me().then(
      (m) => setMe(m.user_id),
      () => undefined,
    );
    return UiBackend.listen('messenger-changed', () => {
      loadConversation();
      pageEngine()?.refreshKey().catch(() => undefined);
    });
  }, [loadConversation]);

  const close = useCallback(() => {
    forgetPageEngine();
    setEngine(null);
    UiBackend.callClose().catch(() => undefined);
  }, []);

  const leave = useCallback(async () => {
    const current = pageEngine();
    if (current) await current.leave(true);
    close();
  }, [close]);

  useEffect(() => UiBackend.listen('call-hangup', () => void leave()), [leave]);

  // Output and noise suppression apply during the call.
  const firstPrefs = useRef(true);
  useEffect(() => {
    if (firstPrefs.current) {
      firstPrefs.current = false;
      return;
    }
    pageEngine()?.applyPrefs().catch(() => undefined);
  }, [prefs.audio_output, prefs.output_volume, prefs.noise_suppression]);

  const title = conv?.title || call.title;
  useEffect(() => {
    document.title = title ? `${title} · Korvale` : 'Korvale';
  }, [title]);

  // Someone the conversation's call record does not name yet (just joined): it is read again.
  const unnamed = unnamedParticipants(view?.remotes ?? [], conv).join(' ');
  useEffect(() => {
    if (unnamed !== '') loadConversation();
  }, [unnamed, loadConversation]);

  // Ended on its own (the call is gone): the window closes a moment later.
  const ended = view?.status === 'ended';
  // Left with an error, the window gives way to the next call answered in
  // its conversation (the native side closes it for another conversation).
  const failed = !!error && (!view || ended);
  useEffect(() => {
    if (!failed) return;
    return UiBackend.listen('call-accept', (p) => {
      if (p !== call.conversation || pageEngine()) return;
      setError(null);
      setView(null);
      logCall('call window: a new call takes over after a failed one');
      startEngine();
    });
  }, [failed, call.conversation, startEngine]);
  useEffect(() => {
    if (!ended || error) return;
    const timer = setTimeout(close, CLOSE_AFTER_END_MS);
    return () => clearTimeout(timer);
  }, [ended, error, close]);

  // The report to the other windows, every second while the call runs.
  const status = view?.status;
  const others = view?.others ?? 0;
  const since = view?.since ?? 0;
  useEffect(() => {
    if (!status || status === 'ended') return;
    const report = () =>
      void UiBackend.emit('call-state', { conversation: call.conversation, title, status, others, since });
    report();
    const timer = setInterval(report, REPORT_MS);
    return () => clearInterval(timer);
  }, [call.conversation, title, status, others, since]);

  // A redraw every second for the duration.
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, []);

  // Ringback while a direct call waits for the other side.
  const direct = call.kind === 'direct';
  const ringing = direct && !error && !!view && view.status !== 'ended' && view.others === 0;
  useEffect(() => {
    if (!ringing) return;
    return playRingPattern(ringback, 0.12);
  }, [ringing]);

  const fullscreen = useCallback((on: boolean | null) => {
    UiBackend.callFullscreen(on).then(
      (state) => setFull(state === true),
      () => setFull(false),
    );
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && full && !picker) fullscreen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [full, picker, fullscreen]);

  // In a window of its own the call is the window's main landmark; shown
  // inside the main window (which can minimise it) that window holds it.
  const Root = onMinimize ? 'div' : 'main';

  if (failed) {
    return (
      <Root className="cw cw-ended">
        <Callout tone="danger" title={t('call.failed')}>
          {errorText(error)}
        </Callout>
        <Button variant="primary" autoFocus onClick={close}>
          {t('call.close')}
        </Button>
      </Root>
    );
  }

  const tiles = buildTiles(view?.remotes ?? [], conv, t);
  const spot = stageKey(tiles, pinned);
  const spotTile = tiles.find((x) => x.key === spot);
  const rest = tiles.filter((x) => x.key !== spot);
  const statusText = callStatusText(t, view ? { conversation: call.conversation, status: view.status, others: view.others } : null, direct);
  const togglePin = (key: string) => setPinned(key === spot && key === pinned ? null : key);
  const people = portraits(conv, me);
  // A tile of the strip or the grid: pinned by its button, full screen on a double click.
  const pinnable = (x: TileEntry) => (
    <CallTile
      key={x.key}
      stream={x.stream}
      label={x.label}
      screen={x.screen}
      pinTitle={t('call.pin')}
      onPin={() => togglePin(x.key)}
      onDoubleClick={() => {
        setPinned(x.key);
        fullscreen(true);
      }}
    />
  );

  let stage: React.ReactNode;
  if (spotTile) {
    stage = (
      <div className={joinClasses('cw-spot', rest.length > 0 && 'with-strip')}>
        <CallTile
          stream={spotTile.stream}
          label={spotTile.label}
          screen={spotTile.screen}
          stage
          pinTitle={t('call.unpin')}
          onPin={() => togglePin(spotTile.key)}
          onDoubleClick={() => fullscreen(null)}
        />
        {rest.length > 0 && (
          <div className="cw-strip">
            {rest.map(pinnable)}
          </div>
        )}
      </div>
    );
  } else if (tiles.length > 0) {
    stage = (
      <div className={joinClasses('cw-grid', gridClass(tiles.length))}>
        {tiles.map(pinnable)}
      </div>
    );
  } else {
    stage = (
      <div className="cw-people">
        {people.length === 0 ? (
          <div className="cw-person">
            <Avatar name={title || '?'} size={96} />
            <span>{statusText}</span>
          </div>
        ) : (
          people.map((p) => (
            <div key={p.key} className="cw-person">
              <Avatar name={p.name} size={96} />
              <span>{p.name}</span>
            </div>
          ))
        )}
      </div>
    );
  }

  return (
    <Root className={joinClasses('cw', full && 'full')} aria-label={onMinimize ? undefined : title || t('call.start')}>
      <header className="cw-head">
        {onMinimize && (
          <button type="button" className="cw-min" aria-label={t('call.minimize')} title={t('call.minimize')} onClick={onMinimize}>
            <ChevronLeft size={18} aria-hidden="true" />
          </button>
        )}
        <h1 className="cw-title">{title}</h1>
        <span className="cw-sub">
          <span role="status">{statusText}</span> · <span>{formatCallDuration(Date.now() - (view?.since ?? Date.now()))}</span> ·{' '}
          <Lock size={12} aria-hidden="true" /> {t('call.e2e')}
        </span>
      </header>
      <div className="cw-stage">
        {stage}
        {view?.screen && (
          <div className="cw-sharing" role="status">
            <span>{t('call.youShare')}</span>
            <button type="button" onClick={() => pageEngine()?.setScreen(false).catch(fail)}>
              {t('call.stopShare')}
            </button>
          </div>
        )}
        {view?.camera && view.self && (
          <CallTile className="cw-self" stream={view.self} label={t('call.you')} screen={false} mirror={prefs.mirror_self} />
        )}
        {error && (
          <div className="cw-error">
            <Callout tone="danger">{errorText(error)}</Callout>
          </div>
        )}
        {statsOpen && <CallStatsPanel engine={engine} conversation={conv} onClose={() => setStatsOpen(false)} />}
      </div>
      <nav className="cw-bar" aria-label={t('call.start')}>
        <CallButton
          icon={view?.muted ? <MicOff size={22} /> : <Mic size={22} />}
          label={view?.muted ? t('call.unmute') : t('call.mute')}
          pressed={!!view?.muted}
          active={!!view?.muted}
          onClick={() => pageEngine()?.setMuted(!view?.muted)}
        />
        <CallButton
          icon={view?.camera ? <Video size={22} /> : <VideoOff size={22} />}
          label={view?.camera ? t('call.cameraOff') : t('call.cameraOn')}
          pressed={!!view?.camera}
          onClick={() => pageEngine()?.setCamera(!view?.camera).catch(fail)}
        />
        {canShare && (
          <CallButton
            icon={<MonitorUp size={22} />}
            label={view?.screen ? t('call.stopShare') : t('call.share')}
            active={!!view?.screen}
            expanded={picker}
            onClick={() => (view?.screen ? pageEngine()?.setScreen(false).catch(fail) : setPicker(true))}
          />
        )}
        <CallButton
          icon={<BarChart3 size={22} />}
          label={t('call.stats')}
          pressed={statsOpen}
          active={statsOpen}
          onClick={() => setStatsOpen((o) => !o)}
        />
        {!onMinimize && (
          <CallButton
            icon={full ? <Minimize size={22} /> : <Maximize size={22} />}
            label={full ? t('call.exitFull') : t('call.fullscreen')}
            onClick={() => fullscreen(null)}
          />
        )}
        <CallButton icon={<PhoneOff size={22} />} label={t('call.leave')} danger onClick={() => void leave()} />
      </nav>
      <SharePicker
        open={picker}
        onClose={() => setPicker(false)}
        onPick={(surface: ShareSurface) => {
          setPicker(false);
          pageEngine()?.setScreen(true, surface).catch(fail);
        }}
      />
    </Root>
  );
}
