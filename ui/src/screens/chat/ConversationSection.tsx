// A titled group of conversations in the side bar (the channels or the direct
// conversations): each with its avatar, title, time and last line, and the
// count of unread messages.

import { Hash, Paperclip } from 'lucide-react';
import type { ChatMessage, ConversationSummary } from '../../backend/types';
import { joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { UserAvatar } from './Avatars';
import { callLogText, otherMember, systemText } from './format';

function lastLine(t: ReturnType<typeof useI18n>['t'], m: ChatMessage | null): React.ReactNode {
  if (!m) return '\u00a0';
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
