// The messenger of the main window: the side bar and the pane of the open
// conversation under its banners, with the drop overlay and the
// organisation's watermark above it. This screen holds the conversations, the
// open one's messages and the files staged per conversation, and listens to
// the backend's events for them.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { flushSync } from 'react-dom';
import { MessageSquare, Plus, Upload, WifiOff } from 'lucide-react';
import { UiBackend, errorString } from '../backend/UiBackend';
import { callsAvailable } from '../calls/capabilities';
import type { ChatMessage, ConversationSummary, DeviceStatus, FilePolicy, OrgPolicies, Profile, StagedFile } from '../backend/types';
import { THEME_INFO, themeInForce, type Prefs } from '../app/prefs';
import { Button, EmptyState, focusHome, joinClasses, useAnnounce, useToast } from '../components';
import { useI18n } from '../i18n/I18nProvider';
import { error_text } from '../i18n/errorText';
import { isPhone } from '../i18n/i18n';
import { useLatest } from './common';
import { AccountMenu } from './chat/AccountMenu';
import { AdminCodeDialog, useAdminOpening } from './chat/AdminCodeDialog';
import { elsewhereAnnouncements } from './chat/arrivals';
import { CallBanner } from './chat/CallBanners';
import type { StagedUpdate } from './chat/Composer';
import { ConversationPane } from './chat/ConversationPane';
import { messageKey, otherMember, watermarkImage, watermarkText, type CallReport } from './chat/format';
import { NewConversationDialog, type TypedAhead } from './chat/NewConversationDialog';
import { PhoneCalls } from './chat/PhoneCalls';
import { coalesced, keepUnchanged } from './chat/keepUnchanged';
import { NO_SET, PAGE_SIZE, refreshLimit, withNewest, type MessageSet } from './chat/messagePages';
import { PresenceStore, Reconnects } from './chat/presence';
import { SideBar } from './chat/SideBar';
import { blipForIncoming } from './chat/tones';
import { UpdateBanner } from './chat/UpdateBanner';

const POLICY_RELOAD_MS = 900_000;
const CALL_STALE_MS = 3000;
const CALL_CHECK_MS = 1000;
const DEFAULT_FILE_POLICY: FilePolicy = { max_upload_mb: 512, allow_downloads: true };
const NO_FILES: StagedFile[] = [];
const NO_MESSAGES: ChatMessage[] = [];

/** The conversation list; empty when it cannot be read. */
async function fetchConversations(): Promise<ConversationSummary[]> {
  try {
    const answer = await UiBackend.conversations();
    if (Array.isArray(answer)) return answer;
  } catch {
    // shown as an empty list
  }
  return [];
}

// The width under which the window shows the list or the open conversation,
// not both (as the stylesheet lays it out).
const NARROW_QUERY = '(max-width: 760px)';

/** Whether the window is narrow enough to show one of the list and the pane. */
function useNarrowWindow(): boolean {
  return useSyncExternalStore(
    (changed) => {
      const q = matchMedia(NARROW_QUERY);
      q.addEventListener('change', changed);
      return () => q.removeEventListener('change', changed);
    },
    () => matchMedia(NARROW_QUERY).matches,
  );
}

interface HeldCall {
  report: CallReport;
  at: number;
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
  const { t, lang } = useI18n();
  const toast = useToast();

  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [messages, setMessages] = useState<MessageSet>(NO_SET);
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
  const [newOpen, setNewOpen] = useState(false);
  // What was typed while a new conversation was being made, for its composer.
  const [typedAhead, setTypedAhead] = useState<(TypedAhead & { conv: string }) | null>(null);
  // phone layout: the conversations are out of reach while the call view covers them
  const [covered, setCovered] = useState(false);

  const selectedRef = useLatest(selected);
  const prefsRef = useLatest(prefs);
  const signedOut = useLatest(onSignedOut);
  const narrow = useNarrowWindow();
  const announce = useAnnounce();
  // new messages elsewhere than in the open conversation are read out by where and from whom
  const tellElsewhere = useLatest((notices: unknown) => {
    for (const text of elsewhereAnnouncements(t, notices, selectedRef.current)) announce(text);
  });
  const toastRef = useLatest(toast);
  const tRef = useLatest(t);
  const messagesRequest = useRef(0);
  const messagesRef = useLatest(messages);
  // the message list says whether the reader is at the newest message
  const atNewest = useRef(true);
  const olderRequest = useRef(false);

  // ---- loading ----

  // A change reloads the lists, one request at a time; entries that did not
  // change keep their objects, so only their rows draw again.
  const loadConversations = useMemo(
    () =>
      coalesced(async () => {
        const list = await fetchConversations();
        setConversations((previous) => keepUnchanged(previous, list, (c) => c.id));
        setSelected((sel) => sel ?? list[0]?.id ?? null);
      }),
    [],
  );

  const loadMessages = useMemo(
    () =>
      coalesced(async () => {
        const conv = selectedRef.current;
        if (!conv) return;
        const request = ++messagesRequest.current;
        const newest = atNewest.current;
        const limit = refreshLimit(messagesRef.current, conv, newest);
        let list: ChatMessage[] = [];
        try {
          const answer = await UiBackend.messages(conv, limit);
          if (Array.isArray(answer)) list = answer;
        } catch {
          // shown as an empty list
        }
        // a late answer for a conversation left meanwhile is dropped
        if (request !== messagesRequest.current || conv !== selectedRef.current) return;
        setMessages((set) => withNewest(set, conv, list, limit, newest));
      }),
    [selectedRef, messagesRef],
  );

  // `more` messages older than those held: the newest part that long, one
  // request at a time.
  const loadOlder = useCallback(
    async (more: number = PAGE_SIZE) => {
      const held = messagesRef.current;
      const conv = held.conv;
      if (!conv || held.list.length === 0 || held.complete || olderRequest.current) return;
      olderRequest.current = true;
      const limit = held.list.length + more;
      let list: ChatMessage[] | null = null;
      try {
        const answer = await UiBackend.messages(conv, limit);
        if (Array.isArray(answer)) list = answer;
      } catch {
        // asked again when the reader scrolls
      }
      olderRequest.current = false;
      const fresh = list;
      if (fresh) setMessages((set) => (set.conv === conv ? withNewest(set, conv, fresh, limit, false) : set));
    },
    [messagesRef],
  );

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

  // Opened from the keyboard, the conversation takes the user to its composer.
  const pick = useCallback((id: string, fromKeyboard = false) => {
    setSelected(id);
    setPaneOpen(true);
    if (fromKeyboard) requestAnimationFrame(() => document.querySelector<HTMLElement>('.cl-composer-area')?.focus());
  }, []);

  const loadOlderPage = useCallback(() => void loadOlder(), [loadOlder]);

  // A conversation just started opens with the focus in its composer, so that
  // the user can write at once: the dialog closes in the same drawing as the
  // conversation opens, and the focus never rests on the button that opened it.
  const openCreated = useCallback(async (id: string, typed?: { current: TypedAhead }) => {
    const list = await fetchConversations();
    flushSync(() => {
      setConversations((previous) => keepUnchanged(previous, list, (c) => c.id));
      setSelected(id);
      setPaneOpen(true);
      setNewOpen(false);
      const ahead = typed?.current;
      setTypedAhead(ahead && ahead.text !== '' ? { conv: id, ...ahead } : null);
    });
    const area = document.querySelector<HTMLTextAreaElement>('.cl-composer-area');
    if (area && !area.disabled) area.focus();
    else focusHome();
  }, []);

  // ---- start: presence, events, first loads and timers ----

  useEffect(() => PresenceStore.startPolling(), []);

  useEffect(() => {
    void loadConversations();
    UiBackend.filePolicy().then(
      (p) => p && setFilePolicy({ ...DEFAULT_FILE_POLICY, ...p }),
      () => undefined,
    );
    const loadProfile = () =>
      UiBackend.profile().then(
        (p) => p && setProfile(p),
        () => undefined,
      );
    void loadProfile();
    void loadPolicies();
    // Back online after a loss: the lists, the profile and the pictures are
    // read again, since what failed meanwhile is not retried by itself.
    let lastConnection = 'online';
    const onConnection = (p: unknown) => {
      const next = typeof p === 'string' ? p : String(p);
      const back = lastConnection !== 'online' && next === 'online';
      lastConnection = next;
      setConnection(next);
      if (!back) return;
      void loadConversations();
      void loadMessages();
      void loadProfile();
      Reconnects.bump();
    };
    const policyTimer = setInterval(() => void loadPolicies(), POLICY_RELOAD_MS);
    const callTimer = setInterval(() => {
      setCall((c) => (c && Date.now() - c.at > CALL_STALE_MS ? null : c));
    }, CALL_CHECK_MS);

    const unlisten = [
      UiBackend.listen('messenger-changed', () => {
        void loadConversations();
        void loadMessages();
      }),
      UiBackend.listen('connection', onConnection),
      UiBackend.listen('incoming', (p) => {
        blipForIncoming(p, selectedRef.current, prefsRef.current);
        tellElsewhere.current(p);
      }),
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
    atNewest.current = true;
    if (selected) void loadMessages();
  }, [selected, loadMessages]);

  // A search hit older than the messages held: twice as many until it is
  // there, so that a hit far back takes a few requests.
  useEffect(() => {
    if (!highlight || messages.conv !== selected || messages.complete) return;
    if (!messages.list.some((m) => m.id === highlight)) void loadOlder(Math.max(PAGE_SIZE, messages.list.length));
  }, [highlight, messages, selected, loadOlder]);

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

  // ---- actions ----

  const fail = (e: unknown) => toast('danger', error_text(t, errorString(e)));
  const admin = useAdminOpening(fail);

  const startCall = async (video: boolean) => {
    const conv = conversations.find((c) => c.id === selected);
    if (!conv) return;
    if (!callsAvailable()) {
      toast('danger', t('err.call_unsupported'));
      return;
    }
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
        if (set.conv !== openId || set.list.some((x) => messageKey(x) === messageKey(m))) return set;
        return { ...set, list: [...set.list, m] };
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
  const online = connection === 'online';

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
      <SideBar
        alone={narrow && !paneOpen}
        info={info}
        online={online}
        covered={covered}
        account={
          <AccountMenu
            info={info}
            profile={profile}
            adminBusy={admin.busy}
            onSettings={onSettings}
            onAdmin={() => void admin.open(null)}
            onFail={fail}
            onSignedOut={onSignedOut}
          />
        }
        conversations={conversations}
        selected={selected}
        me={me}
        onPick={pick}
        onHit={(conversation, message) => {
          pick(conversation);
          setHighlight(message);
        }}
        onNew={() => setNewOpen(true)}
      />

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
            messages={messages.conv === openConv.id ? messages.list : NO_MESSAGES}
            loaded={messages.conv === openConv.id}
            complete={messages.conv === openConv.id && messages.complete}
            onOlder={loadOlderPage}
            atNewest={atNewest}
            onSent={onSent}
            typedAhead={typedAhead?.conv === openConv.id ? typedAhead : null}
            onTypedAheadTaken={() => setTypedAhead(null)}
            policy={filePolicy}
            staged={staged[openConv.id] ?? NO_FILES}
            setStaged={setStagedForOpen}
            newestOfTwo={
              openConv.kind === 'direct' &&
              conversations.some(
                (c) =>
                  c.id !== openConv.id &&
                  c.kind === 'direct' &&
                  c.since !== undefined &&
                  otherMember(c.members, me)?.user_id === otherMember(openConv.members, me)?.user_id,
              )
            }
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
        {/* the window's heading while the side bar that shows it is out of sight */}
        <h1 className="cl-chat-title kv-sr-only">{info.server_name}</h1>
      </main>

      {isPhone && <PhoneCalls prefs={prefs} onCover={setCovered} />}
      {newOpen && (
        <NewConversationDialog
          onClose={() => setNewOpen(false)}
          onCreated={openCreated}
        />
      )}
      <AdminCodeDialog admin={admin} />
    </div>
  );
}
