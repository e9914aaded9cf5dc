// The open conversation: its header (title, presence or topic, calls,
// the group's devices, leaving), the join banner of a running call, the
// notice of an unaccepted member device, the message list and the composer.

import { useCallback, useEffect, useMemo, useState, type MutableRefObject } from 'react';
import { ChevronLeft, Hash, KeyRound, LogOut, Phone, ShieldCheck, Trash2, Users, Video } from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { ChatMessage, ConversationSummary, FilePolicy, StagedFile } from '../../backend/types';
import { callsAvailable } from '../../calls/capabilities';
import { Badge, Button, ConfirmDialog, Modal, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { isolate } from '../../i18n/i18n';
import { PeerStatus, UserAvatar } from './Avatars';
import { CallInviteBanner } from './CallBanners';
import { Composer, type StagedUpdate } from './Composer';
import type { TypedAhead } from './NewConversationDialog';
import { KeyChangeBanner } from './KeyChangeBanner';
import { DevicesDialog } from './MemberDevices';
import { otherMember } from './format';
import { MessageList } from './MessageList';

export interface ConversationPaneProps {
  conv: ConversationSummary;
  me: string | undefined;
  allowCopy: boolean;
  allowEphemeral: boolean;
  inCall: boolean;
  joining: boolean;
  onCall: (video: boolean) => void;
  onBack: () => void;
  onLeft: () => void;
  highlight: string | null;
  onHighlighted: () => void;
  messages: ChatMessage[];
  /** The messages are those of this conversation (not a placeholder while they load). */
  loaded: boolean;
  /** They reach back to the conversation's first message. */
  complete: boolean;
  onOlder: () => void;
  atNewest: MutableRefObject<boolean>;
  onSent: (m: ChatMessage) => void;
  /** What was typed while this conversation was being made, once. */
  typedAhead: TypedAhead | null;
  onTypedAheadTaken: () => void;
  policy: FilePolicy;
  staged: StagedFile[];
  setStaged: StagedUpdate;
  /** A direct conversation with someone the user has an older one with too. */
  newestOfTwo?: boolean;
}

interface TransferEvent {
  id?: unknown;
  done?: unknown;
  total?: unknown;
}

export function ConversationPane(props: ConversationPaneProps) {
  const { conv, me, inCall, joining, onCall } = props;
  const { t, formatDate } = useI18n();
  const toast = useToast();
  const [leaving, setLeaving] = useState(false);
  const [showDevices, setShowDevices] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [pendingDelete, setPendingDelete] = useState<ChatMessage | null>(null);
  const [progress, setProgress] = useState<Record<string, number>>({});

  useEffect(
    () =>
      UiBackend.listen<TransferEvent>('transfer', (p) => {
        if (!p || typeof p.id !== 'string') return;
        const done = Number(p.done) || 0;
        const total = Number(p.total) || 0;
        const id = p.id;
        setProgress((map) => ({ ...map, [id]: total === 0 ? 1 : done / total }));
      }),
    [],
  );

  const askDelete = useCallback((m: ChatMessage) => setPendingDelete(m), []);

  const confirmDelete = async () => {
    const m = pendingDelete;
    setPendingDelete(null);
    if (!m) return;
    try {
      await UiBackend.deleteMessage(conv.id, m.id);
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    }
  };

  const channel = conv.kind === 'channel';
  const other = otherMember(conv.members, me);
  // The other person's account went: the server no longer names them, or
  // no longer lists them beside the pair this device keeps.
  const orphan = !channel && (!other || conv.partner_unlisted === true);
  // Listed as left without leaving it here: kept, read-only, until removed.
  const gone = conv.not_a_member === true;
  const callDisabled = inCall || joining || !conv.ready || gone;
  const [asking, setAsking] = useState(false);
  // Without WebRTC or a microphone in this web view (and no call host to
  // run the call window), the call buttons say so where the call starts
  // instead of opening a window that cannot call.
  const callsHere = useMemo(() => callsAvailable(), []);
  const callProps = (label: string, video: boolean) =>
    callsHere
      ? { disabled: callDisabled, title: label, onClick: () => onCall(video) }
      : {
          'aria-disabled': true,
          disabled: gone,
          title: `${label} — ${t('err.call_unsupported')}`,
          onClick: () => toast('danger', t('err.call_unsupported')),
        };
  const participants = conv.call?.participants?.length ?? 0;

  const leaveLabel = gone ? t('chat.removeGone') : channel ? t('chat.leaveChannel') : t('chat.deleteOrphan');
  const question = gone
    ? t('chat.removeGoneConfirm')
    : channel
      ? t('chat.leaveChannelConfirm', { name: isolate(conv.title) })
      : t('chat.deleteOrphanConfirm');
  const leave = async () => {
    setAsking(false);
    setLeaving(true);
    try {
      await UiBackend.leave(conv.id);
      props.onLeft();
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    } finally {
      setLeaving(false);
    }
  };

  return (
    <section className="cl-pane-inner" aria-label={conv.title}>
      <header className="cl-pane-head">
        <div className="cl-pane-title">
          <Button
            variant="ghost"
            className="cl-back"
            icon={<ChevronLeft />}
            aria-label={t('chat.back')}
            title={t('chat.back')}
            onClick={props.onBack}
          />
          {channel ? (
            <span className="cl-conv-hash" aria-hidden="true">
              <Hash size={16} />
            </span>
          ) : (
            <UserAvatar
              user={other?.user_id}
              at={other?.avatar_at ?? null}
              name={conv.title}
              size={28}
              presence
              presenceLabel={false}
            />
          )}
          <div className="cl-pane-heading">
            <h2 dir="auto">{conv.title}</h2>
            <div className="cl-pane-hint">
              {channel ? (
                <>
                  {conv.topic !== '' && (
                    <>
                      <span className="cl-topic" dir="auto" title={conv.topic}>
                        {conv.topic}
                      </span>
                      <span aria-hidden="true"> · </span>
                    </>
                  )}
                  <Users size={13} aria-hidden="true" />
                  <span>{t('chat.members', { n: conv.members.length })}</span>
                </>
              ) : (
                <>
                  <PeerStatus user={other?.user_id} />
                  {/* Two conversations with one person: which one this is. */}
                  {(conv.since !== undefined || props.newestOfTwo) && (
                    <>
                      <span aria-hidden="true"> · </span>
                      <span className="cl-pane-since">
                        {conv.since !== undefined
                          ? t('chat.directSince', { date: formatDate(conv.since, false) })
                          : t('chat.directNewest')}
                      </span>
                    </>
                  )}
                </>
              )}
            </div>
          </div>
        </div>
        <div className="cl-pane-actions">
          <Button
            variant="ghost"
            icon={<Phone />}
            loading={joining}
            aria-label={t('call.start')}
            {...callProps(t('call.start'), false)}
          />
          <Button
            variant="ghost"
            icon={<Video />}
            aria-label={t('call.startVideo')}
            {...callProps(t('call.startVideo'), true)}
          />
          <Button
            variant="ghost"
            icon={<KeyRound />}
            aria-label={t('chat.devices.open')}
            title={t('chat.devices.open')}
            onClick={() => setShowDevices(true)}
          />
          <span className="cl-pane-badge" title={t('chat.e2eShort')}>
            <Badge tone="success">
              <ShieldCheck size={12} aria-hidden="true" />
              <span className="cl-pane-badge-text">{t('chat.e2eShort')}</span>
            </Badge>
          </span>
          {(channel || orphan) && !gone && (
            <Button
              variant="ghost"
              icon={channel ? <LogOut /> : <Trash2 />}
              loading={leaving}
              aria-label={leaveLabel}
              title={leaveLabel}
              onClick={() => setAsking(true)}
            />
          )}
        </div>
      </header>
      {!inCall && participants > 0 && (
        <CallInviteBanner count={participants} busy={joining} onJoin={() => onCall(false)} />
      )}
      {conv.key_change && <KeyChangeBanner key={`held ${conv.id}`} conv={conv} />}
      <MessageList
        key={conv.id}
        conv={conv}
        me={me}
        messages={props.messages}
        loaded={props.loaded}
        complete={props.complete}
        onOlder={props.onOlder}
        atNewest={props.atNewest}
        allowCopy={props.allowCopy}
        allowSave={props.policy.allow_downloads}
        progress={progress}
        editing={editing}
        setEditing={setEditing}
        askDelete={askDelete}
        highlight={props.highlight}
        onHighlighted={props.onHighlighted}
      />
      {gone ? (
        <div className="cl-not-member">
          <span role="status">{t('chat.notAMember')}</span>
          <Button variant="danger" icon={<Trash2 />} loading={leaving} onClick={() => setAsking(true)}>
            {leaveLabel}
          </Button>
        </div>
      ) : (
        <Composer
          conv={conv}
          allowEphemeral={props.allowEphemeral}
          policy={props.policy}
          staged={props.staged}
          setStaged={props.setStaged}
          progress={progress}
          onSent={props.onSent}
          typedAhead={props.typedAhead}
          onTypedAheadTaken={props.onTypedAheadTaken}
        />
      )}
      <DevicesDialog conv={conv} open={showDevices} onClose={() => setShowDevices(false)} />
      <ConfirmDialog
        open={asking}
        question={question}
        action={leaveLabel}
        cancel={t('action.cancel')}
        onConfirm={leave}
        onCancel={() => setAsking(false)}
      />
      <Modal
        open={pendingDelete !== null}
        onClose={() => setPendingDelete(null)}
        title={t('msg.deleteTitle')}
        footer={
          <>
            <Button onClick={() => setPendingDelete(null)}>{t('action.cancel')}</Button>
            <Button variant="danger" onClick={() => void confirmDelete()}>
              {t('msg.delete')}
            </Button>
          </>
        }
      >
        <p className="cl-dialog-text">{t('msg.deleteBody')}</p>
      </Modal>
    </section>
  );
}
