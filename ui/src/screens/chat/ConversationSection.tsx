// A titled group of conversations in the side bar (the channels or the direct
// conversations): each with its avatar, title, time and last line, and the
// count of unread messages. An older direct conversation with someone the
// user has a newer one with says since when it runs.

import { Hash, Paperclip } from 'lucide-react';
import type { ChatMessage, ConversationSummary } from '../../backend/types';
import { joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { UserAvatar } from './Avatars';
import { callLogText, listDateText, otherMember, systemText } from './format';

function lastLine(t: ReturnType<typeof useI18n>['t'], m: ChatMessage | null): React.ReactNode {
  // A conversation without messages says so on the line its last one would
  // take: its row reads and lines up like the others.
  if (!m) return <span className="cl-conv-none">{t('chat.noMessagesYet')}</span>;
  if (m.deleted) return t('msg.deleted');
  let text: string;
  if (m.kind === 'call' && m.call) text = callLogText(t, m.call, m.mine);
  else if (m.kind === 'system') text = systemText(t, m);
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

export function ConversationSection({
  title,
  list,
  selected,
  stop,
  me,
  onPick,
}: {
  title: string;
  list: ConversationSummary[];
  selected: string | null;
  /** The conversation that is the list's Tab stop. */
  stop: string | null | undefined;
  me: string | undefined;
  onPick: (id: string, fromKeyboard: boolean) => void;
}) {
  const { t, lang, formatDate } = useI18n();
  const now = Date.now();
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
            tabIndex={c.id === stop ? 0 : -1}
            data-focus-home={c.id === stop ? '2' : undefined}
            onClick={(e) => onPick(c.id, e.detail === 0)}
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
                <span className="cl-conv-label" dir="auto">
                  {c.title}
                </span>
                {c.last_message && <time>{listDateText(c.last_message.sent_at, now, lang, formatDate)}</time>}
              </span>
              <span className="cl-conv-last" dir="auto">
                {lastLine(t, c.last_message)}
              </span>
              {c.since !== undefined && (
                <span className="cl-conv-since">{t('chat.directSince', { date: formatDate(c.since, false) })}</span>
              )}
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
