// The messenger of the main window: the side bar (organisation, connection,
// account menu, search, conversations and message hits) and the pane of the
// open conversation under its banners, with the drop overlay and the
// organisation's watermark above it.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Check, Hash, LogOut, MessageSquare, Paperclip, Plus, Search, Settings, ShieldCheck, Upload, WifiOff } from 'lucide-react';
import { UiBackend, errorString } from '../backend/UiBackend';
import type {
  ChatMessage,
  ConversationSummary,
  DeviceStatus,
  FilePolicy,
  OrgPolicies,
  Profile,
  SearchHit,
  StagedFile,
} from '../backend/types';
import { THEME_INFO, themeInForce, type Prefs } from '../app/prefs';
import { Button, EmptyState, Modal, TextInput, joinClasses, useToast } from '../components';
import { useI18n } from '../i18n/I18nProvider';
import { error_text, errorCode } from '../i18n/errorText';
import { useLatest, useSignOut } from './common';
import { TotpCodeField } from './signin/TotpCodeField';
import { PresenceDot, UserAvatar } from './chat/Avatars';
import { CallBanner } from './chat/CallBanners';
import { ConversationPane } from './chat/ConversationPane';
import { UpdateBanner } from './chat/UpdateBanner';
import { callLogText, otherMember, searchSnippet, watermarkImage, watermarkText, type CallReport } from './chat/format';
import { NewConversationDialog } from './chat/NewConversationDialog';
import { PresenceStore, usePresence, ownState } from './chat/presence';
import { blipForIncoming } from './chat/tones';
import { focusFirstEntry, onMenuKeyDown } from './chat/menuKeys';
import type { StagedUpdate } from './chat/Composer';
import { PhoneCalls } from './chat/PhoneCalls';
import { isPhone } from '../i18n/i18n';

const POLICY_RELOAD_MS = 900_000;
const SEARCH_DELAY_MS = 200;
const CALL_STALE_MS = 3000;
const CALL_CHECK_MS = 1000;
const DEFAULT_FILE_POLICY: FilePolicy = { max_upload_mb: 512, allow_downloads: true };
const NO_FILES: StagedFile[] = [];
const PRESENCE_CHOICES = [
  { status: '', key: 'available', dot: 'available' },
  { status: 'busy', key: 'busy', dot: 'busy' },
  { status: 'dnd', key: 'dnd', dot: 'dnd' },
  { status: 'away', key: 'away', dot: 'away' },
  { status: 'invisible', key: 'invisible', dot: 'offline' },
];

interface HeldCall {
  report: CallReport;
  at: number;
}

interface MessageSet {
  conv: string | null;
  list: ChatMessage[];
}

export function SearchSnippet({ text, query }: { text: string; query: string }) {
  return (
    <>
      {searchSnippet(text, query).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

function lastLine(t: ReturnType<typeof useI18n>['t'], m: ChatMessage | null): React.ReactNode {
  if (!m) return '\u00a0';
  let text: string;
  if (m.kind === 'call' && m.call) text = callLogText(t, m.call, m.mine);
  else if (m.kind === 'file' && m.body === '') text = m.file?.name ?? '';
  else text = m.body;
  return (
    <>
      {m.mine && '✓ '}
      {m.kind === 'file' && <Paperclip className="cl-conv-clip" size={12} aria-hidden="true" />}
      {text}
    </>
  );
}

function ConversationSection({
  title,
  list,
  selected,
  me,
  onPick,
}: {
  title: string;
  list: ConversationSummary[];
  selected: string | null;
  me: string | undefined;
  onPick: (id: string) => void;
}) {
  const { t, formatDate } = useI18n();
  if (list.length === 0) return null;
  return (
    <section className="cl-conv-section" aria-label={title}>
      <h2 className="cl-conv-title">{title}</h2>
      {list.map((c) => {
        const active = c.id === selected;
        const other = c.kind === 'direct' ? otherMember(c.members, me) : undefined;
        return (
          <button
            key={c.id}
            type="button"
            className={joinClasses('cl-conv', active && 'active')}
            aria-current={active ? 'true' : undefined}
            onClick={() => onPick(c.id)}
          >
            {c.kind === 'channel' ? (
              <span className="cl-conv-hash" aria-hidden="true">
                <Hash size={16} />
              </span>
            ) : (
              <UserAvatar user={other?.user_id} at={other?.avatar_at ?? null} name={c.title} size={32} presence />
            )}
            <span className="cl-conv-main">
              <span className="cl-conv-name">
                <span className="cl-conv-label">{c.title}</span>
                {c.last_message && <time>{formatDate(c.last_message.sent_at, false)}</time>}
              </span>
              <span className="cl-conv-last">{lastLine(t, c.last_message)}</span>
            </span>
            {c.unread > 0 && (
              <span className="cl-unread" aria-label={t('chat.unreadCount', { count: c.unread })}>
                {c.unread}
              </span>
            )}
          </button>
        );
      })}
    </section>
  );
}

export function ChatScreen({
  info,
  prefs,
  onSettings,
  onSignedOut,
}: {
  info: DeviceStatus;
  prefs: Prefs;
  onSettings: () => void;
  onSignedOut: () => void;
}) {
  const { t, lang, formatDate } = useI18n();
  const toast = useToast();
  const presence = usePresence();

  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [messages, setMessages] = useState<MessageSet>({ conv: null, list: [] });
  const [search, setSearch] = useState('');
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [connection, setConnection] = useState('online');
  const [profile, setProfile] = useState<Profile | null>(null);
  const [policies, setPolicies] = useState<OrgPolicies | null>(null);
  const [filePolicy, setFilePolicy] = useState<FilePolicy>(DEFAULT_FILE_POLICY);
  const [staged, setStaged] = useState<Record<string, StagedFile[]>>({});
  const [dragging, setDragging] = useState(false);
  const [call, setCall] = useState<HeldCall | null>(null);
  const [joining, setJoining] = useState(false);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [paneOpen, setPaneOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [newOpen, setNewOpen] = useState(false);
  const [adminBusy, setAdminBusy] = useState(false);
  const [adminCode, setAdminCode] = useState<{ code: string; error: string | null } | null>(null);
  // phone layout: the conversations are out of reach while the call view covers them
  const [covered, setCovered] = useState(false);

  const selectedRef = useLatest(selected);
  const prefsRef = useLatest(prefs);
  const signedOut = useLatest(onSignedOut);
  const toastRef = useLatest(toast);
  const tRef = useLatest(t);
  const menuRef = useRef<HTMLDivElement>(null);
  const meButtonRef = useRef<HTMLButtonElement>(null);
  const messagesRequest = useRef(0);

  // ---- loading ----

  const loadConversations = useCallback(async () => {
    let list: ConversationSummary[] = [];
    try {
      const answer = await UiBackend.conversations();
      if (Array.isArray(answer)) list = answer;
    } catch {
      // shown as an empty list
    }
    setConversations(list);
    setSelected((sel) => sel ?? list[0]?.id ?? null);
  }, []);

  const loadMessages = useCallback(async (conv: string) => {
    const request = ++messagesRequest.current;
    let list: ChatMessage[] = [];
    try {
      const answer = await UiBackend.messages(conv);
      if (Array.isArray(answer)) list = answer;
    } catch {
      // shown as an empty list
    }
    // a late answer for a conversation left meanwhile is dropped
    if (request === messagesRequest.current) setMessages({ conv, list });
  }, []);

  const loadPolicies = useCallback(async () => {
    try {
      const answer = await UiBackend.orgPolicies();
      if (answer && typeof answer === 'object') setPolicies(answer);
    } catch {
      // the previous policies stay
    }
  }, []);

  const markRead = useCallback(async () => {
    const conv = selectedRef.current;
    if (!conv || document.visibilityState !== 'visible' || !document.hasFocus()) return;
    let sent = false;
    try {
      sent = (await UiBackend.markRead(conv)) === true;
    } catch {
      // ignored
    }
    if (sent) void loadConversations();
  }, [selectedRef, loadConversations]);

  const pick = useCallback((id: string) => {
    setSelected(id);
    setPaneOpen(true);
  }, []);

  // ---- start: presence, events, first loads and timers ----

  useEffect(() => PresenceStore.startPolling(), []);

  useEffect(() => {
    void loadConversations();
    UiBackend.filePolicy().then(
      (p) => p && setFilePolicy({ ...DEFAULT_FILE_POLICY, ...p }),
      () => undefined,
    );
    UiBackend.profile().then(
      (p) => p && setProfile(p),
      () => undefined,
    );
    void loadPolicies();
    const policyTimer = setInterval(() => void loadPolicies(), POLICY_RELOAD_MS);
    const callTimer = setInterval(() => {
      setCall((c) => (c && Date.now() - c.at > CALL_STALE_MS ? null : c));
    }, CALL_CHECK_MS);

    const unlisten = [
      UiBackend.listen('messenger-changed', () => {
        void loadConversations();
        const conv = selectedRef.current;
        if (conv) void loadMessages(conv);
      }),
      UiBackend.listen('connection', (p) => setConnection(typeof p === 'string' ? p : String(p))),
      UiBackend.listen('incoming', (p) => blipForIncoming(p, selectedRef.current, prefsRef.current)),
      UiBackend.listen('call-accept', (p) => {
        if (typeof p === 'string' && p) pick(p);
      }),
      UiBackend.listen('call-state', (p) => {
        if (p && typeof p === 'object' && 'conversation' in p) setCall({ report: p as CallReport, at: Date.now() });
        else setCall(null);
      }),
      UiBackend.listen('signed-out', () => signedOut.current()),
      UiBackend.listen('files-drag', (p) => setDragging(p === true && !!selectedRef.current)),
      UiBackend.listen<StagedFile[]>('files-dropped', (files) => {
        if (!Array.isArray(files)) return;
        const conv = selectedRef.current;
        setDragging(false);
        if (!conv) {
          for (const f of files) void UiBackend.unstage(f.id);
          return;
        }
        setStaged((map) => ({ ...map, [conv]: [...(map[conv] ?? []), ...files] }));
      }),
      UiBackend.listen<{ restored?: number }>('history-status', (p) => {
        const n = p && typeof p.restored === 'number' ? p.restored : 0;
        if (n > 0) toastRef.current('success', tRef.current('history.restored', { n }));
      }),
    ];
    return () => {
      clearInterval(policyTimer);
      clearInterval(callTimer);
      for (const u of unlisten) u();
    };
  }, [loadConversations, loadMessages, loadPolicies, pick, selectedRef, prefsRef, signedOut, toastRef, tRef]);

  useEffect(() => {
    if (selected) void loadMessages(selected);
  }, [selected, loadMessages]);

  // read marks: on each new list, on focus and on visibility changes
  useEffect(() => {
    void markRead();
  }, [messages, markRead]);
  useEffect(() => {
    const onChange = () => void markRead();
    window.addEventListener('focus', onChange);
    document.addEventListener('visibilitychange', onChange);
    return () => {
      window.removeEventListener('focus', onChange);
      document.removeEventListener('visibilitychange', onChange);
    };
  }, [markRead]);

  // message search, 200 ms after the last change
  const query = search.trim();
  useEffect(() => {
    if (query.length < 2) {
      setHits([]);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      UiBackend.searchMessages(query).then(
        (list) => live && setHits(Array.isArray(list) ? list : []),
        () => live && setHits([]),
      );
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, conversations]);

  // the account menu closes on any click elsewhere and on Escape
  useEffect(() => {
    if (!menuOpen) return;
    focusFirstEntry(menuRef.current);
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (menuRef.current?.contains(target) || meButtonRef.current?.contains(target)) return;
      setMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        setMenuOpen(false);
        meButtonRef.current?.focus();
      }
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [menuOpen]);

  // ---- actions ----

  const fail = (e: unknown) => toast('danger', error_text(t, errorString(e)));

  const chooseStatus = async (status: string) => {
    setMenuOpen(false);
    try {
      await PresenceStore.setOwnStatus(status);
    } catch (e) {
      fail(e);
    }
  };

  const signOutAndTell = useSignOut();
  const signOut = async () => {
    setMenuOpen(false);
    await signOutAndTell();
    signedOut.current();
  };

  const openAdmin = async (code: string | null) => {
    setAdminBusy(true);
    try {
      await UiBackend.openAdmin(code);
      setAdminCode(null);
    } catch (e) {
      const error = errorString(e);
      const codeOf = errorCode(error);
      if (codeOf === 'totp_required') setAdminCode({ code: '', error: null });
      else if (codeOf === 'invalid_totp' && code !== null) setAdminCode({ code: '', error: error_text(t, error) });
      else if (error !== 'key_cancelled') {
        setAdminCode(null);
        fail(error);
      }
    } finally {
      setAdminBusy(false);
    }
  };

  const startCall = async (video: boolean) => {
    const conv = conversations.find((c) => c.id === selected);
    if (!conv) return;
    setJoining(true);
    try {
      await UiBackend.callOpen(conv.id, conv.title, conv.kind, video);
    } catch (e) {
      fail(e);
    } finally {
      setJoining(false);
    }
  };

  const onLeft = useCallback(() => {
    setSelected(null);
    setPaneOpen(false);
  }, []);

  const onHighlighted = useCallback(() => setHighlight(null), []);

  const openConv = conversations.find((c) => c.id === selected) ?? null;
  const openId = openConv?.id ?? null;
  const onSent = useMemo(
    () => (m: ChatMessage) =>
      setMessages((set) => {
        if (set.conv !== openId || set.list.some((x) => x.id === m.id && x.seq === m.seq)) return set;
        return { conv: set.conv, list: [...set.list, m] };
      }),
    [openId],
  );
  const setStagedForOpen = useMemo<StagedUpdate>(
    () => (update) => {
      if (!openId) return;
      setStaged((map) => ({ ...map, [openId]: update(map[openId] ?? []) }));
    },
    [openId],
  );

  // ---- derived ----

  const me = profile?.user_id;
  const filter = search.toLowerCase();
  const shown = conversations.filter((c) => c.title.toLowerCase().includes(filter));
  const channels = shown.filter((c) => c.kind === 'channel');
  const directs = shown.filter((c) => c.kind === 'direct');
  const online = connection === 'online';
  const ownName = profile?.display_name || info.user || '?';
  const own = { choice: presence.mine, state: ownState(presence) };

  const displayName = profile?.display_name || info.user || '';
  const dark = THEME_INFO[themeInForce(prefs.theme)].dark;
  const watermarkOn = policies?.watermark === true;
  const watermark = useMemo(
    () => (watermarkOn ? watermarkImage(watermarkText(displayName, info.device_name ?? '', lang, new Date()), dark) : null),
    [watermarkOn, displayName, info.device_name, lang, dark],
  );

  const callConv = call ? conversations.find((c) => c.id === call.report.conversation) : undefined;

  return (
    <div className={joinClasses('cl-chat', paneOpen && 'open')}>
      <aside className="cl-side" aria-label={info.server_name ?? ''} inert={covered}>
        <div className="cl-side-head" data-drag-region="">
          <div className="cl-side-id">
            <h1 className="cl-side-org">{info.server_name}</h1>
            <div className={joinClasses('cl-presence', online && 'on')}>{online ? t('chat.online') : t('chat.reconnecting')}</div>
          </div>
          <div className="cl-me-wrap">
            <button
              ref={meButtonRef}
              type="button"
              className="cl-me"
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((o) => !o)}
            >
              <UserAvatar user={profile?.user_id} at={profile?.avatar_at ?? null} name={ownName} size={30} presence={own.state} />
              <span className="cl-sr">{t('chat.account')}</span>
            </button>
            {menuOpen && (
              <div ref={menuRef} className="cl-menu" role="menu" aria-label={t('chat.account')} onKeyDown={onMenuKeyDown}>
                <div className="cl-menu-head">
                  <strong>@{info.user}</strong>
                  <div className="kv-hint">{info.device_name}</div>
                </div>
                <div className="cl-menu-label">{t('presence.title')}</div>
                {PRESENCE_CHOICES.map((c) => (
                  <button
                    key={c.key}
                    type="button"
                    role="menuitemradio"
                    aria-checked={own.choice === c.status}
                    className="cl-presence-choice"
                    onClick={() => void chooseStatus(c.status)}
                  >
                    <PresenceDot state={c.dot} size={24} />
                    <span>{t(`presence.choice.${c.key}`)}</span>
                    {own.choice === c.status && <Check className="cl-presence-check" size={14} aria-hidden="true" />}
                  </button>
                ))}
                {own.state === 'in_call' && <div className="cl-menu-note">{t('presence.inCallNote')}</div>}
                <div className="cx-menu-sep" role="separator" />
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setMenuOpen(false);
                    onSettings();
                  }}
                >
                  <Settings size={16} aria-hidden="true" />
                  <span>{t('nav.settings')}</span>
                </button>
                {profile?.can_admin && (
                  <button
                    type="button"
                    role="menuitem"
                    disabled={adminBusy}
                    onClick={() => {
                      setMenuOpen(false);
                      void openAdmin(null);
                    }}
                  >
                    <ShieldCheck size={16} aria-hidden="true" />
                    <span>{t('chat.admin')}</span>
                  </button>
                )}
                <div className="cx-menu-sep" role="separator" />
                <button type="button" role="menuitem" onClick={() => void signOut()}>
                  <LogOut size={16} aria-hidden="true" />
                  <span>{t('chat.signOut')}</span>
                </button>
              </div>
            )}
          </div>
        </div>
        <div className="cl-side-tools">
          <div className="cl-search">
            <Search size={16} aria-hidden="true" />
            <TextInput
              type="search"
              aria-label={t('chat.search')}
              placeholder={t('chat.search')}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </div>
          <Button
            variant="ghost"
            icon={<Plus />}
            aria-label={t('chat.new')}
            title={t('chat.new')}
            onClick={() => setNewOpen(true)}
          />
        </div>
        <nav className="cl-convs" aria-label={t('chat.back')}>
          {conversations.length === 0 && <div className="cl-side-empty kv-hint">{t('chat.noConversations')}</div>}
          <ConversationSection title={t('chat.channels')} list={channels} selected={selected} me={me} onPick={pick} />
          <ConversationSection title={t('chat.directs')} list={directs} selected={selected} me={me} onPick={pick} />
          {query.length >= 2 && (
            <section className="cl-conv-section" aria-label={t('chat.searchMessages')}>
              <h2 className="cl-conv-title">{t('chat.searchMessages')}</h2>
              {hits.length === 0 && <div className="cl-side-empty kv-hint">{t('chat.searchNone')}</div>}
              {hits.map((h, i) => (
                <button
                  key={`${h.conversation}/${h.message.id}/${i}`}
                  type="button"
                  className="cl-hit"
                  onClick={() => {
                    pick(h.conversation);
                    setHighlight(h.message.id);
                  }}
                >
                  <span className="cl-hit-head">
                    <strong>
                      {h.kind === 'channel' ? '#' : ''}
                      {h.conversation_title}
                    </strong>
                    <time>{formatDate(h.message.sent_at, false)}</time>
                  </span>
                  <span className="cl-hit-text">
                    <span className="cl-hit-sender">{h.message.sender_name} : </span>
                    <SearchSnippet text={h.message.body !== '' ? h.message.body : (h.message.file?.name ?? '')} query={search} />
                  </span>
                </button>
              ))}
            </section>
          )}
        </nav>
        <div className="cl-side-foot">
          <ShieldCheck size={14} aria-hidden="true" />
          {t('chat.e2e')}
        </div>
      </aside>

      <main className="cl-pane" inert={covered}>
        <UpdateBanner />
        {call && (
          <CallBanner
            report={{ ...call.report, title: callConv?.title ?? call.report.title }}
            direct={callConv?.kind === 'direct'}
            onShow={() => void UiBackend.callShow().catch(fail)}
            onLeave={() => void UiBackend.callHangup().catch(fail)}
          />
        )}
        {!online && (
          <div className="cl-offline" role="status">
            <WifiOff size={16} aria-hidden="true" />
            {t('chat.offline')}
          </div>
        )}
        {openConv ? (
          <ConversationPane
            conv={openConv}
            me={me}
            allowCopy={policies?.allow_external_clipboard ?? true}
            allowEphemeral={policies?.allow_ephemeral ?? false}
            inCall={call !== null}
            joining={joining}
            onCall={(video) => void startCall(video)}
            onBack={() => setPaneOpen(false)}
            onLeft={onLeft}
            highlight={highlight}
            onHighlighted={onHighlighted}
            messages={messages.list}
            onSent={onSent}
            policy={filePolicy}
            staged={staged[openConv.id] ?? NO_FILES}
            setStaged={setStagedForOpen}
          />
        ) : (
          <div className="cl-pane-empty">
            <EmptyState
              icon={<MessageSquare size={22} />}
              title={t('chat.emptyTitle')}
              action={
                <Button variant="primary" icon={<Plus />} onClick={() => setNewOpen(true)}>
                  {t('chat.new')}
                </Button>
              }
            >
              {t('chat.emptyHint')}
            </EmptyState>
          </div>
        )}
        {dragging && openConv && (
          <div className="cl-drop" aria-hidden="true">
            <Upload size={28} />
            <strong>{t('chat.dropTitle', { name: openConv.title })}</strong>
            <span className="kv-hint">{t('chat.dropHint')}</span>
          </div>
        )}
        {watermark && <div className="cl-watermark" aria-hidden="true" style={{ backgroundImage: watermark }} />}
      </main>

      {isPhone && <PhoneCalls prefs={prefs} onCover={setCovered} />}
      {newOpen && (
        <NewConversationDialog
          onClose={() => setNewOpen(false)}
          onCreated={(id) => {
            setNewOpen(false);
            void loadConversations().then(() => pick(id));
          }}
        />
      )}
      <Modal
        open={adminCode !== null}
        onClose={() => {
          if (!adminBusy) setAdminCode(null);
        }}
        title={t('adminCode.title')}
        description={t('adminCode.desc')}
        footer={
          <>
            <Button disabled={adminBusy} onClick={() => setAdminCode(null)}>
              {t('action.cancel')}
            </Button>
            <Button
              variant="primary"
              loading={adminBusy}
              disabled={adminCode?.code.length !== 6}
              onClick={() => adminCode && void openAdmin(adminCode.code)}
            >
              {t('adminCode.open')}
            </Button>
          </>
        }
      >
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (adminCode?.code.length === 6 && !adminBusy) void openAdmin(adminCode.code);
          }}
        >
          <TotpCodeField
            code={adminCode?.code ?? ''}
            error={adminCode?.error}
            onChange={(code) => setAdminCode({ code, error: null })}
          />
        </form>
      </Modal>
    </div>
  );
}
