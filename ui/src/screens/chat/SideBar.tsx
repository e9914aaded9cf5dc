// The side bar of the messenger: the organisation and the connection, the
// account menu, the search field that filters the conversations and searches
// the messages, the channels and direct conversations, and the message hits.

import { useState, type ReactNode } from 'react';
import { Plus, Search, ShieldCheck } from 'lucide-react';
import type { ConversationSummary, DeviceStatus } from '../../backend/types';
import { Button, TextInput, joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { ConversationSection } from './ConversationSection';
import { onGroupKeyDown } from './menuKeys';
import { MIN_SEARCH_LENGTH, SearchHits, useMessageSearch } from './SearchHits';

const CONVERSATION_ROWS = '.cl-conv';

export function SideBar({
  info,
  online,
  covered,
  account,
  conversations,
  selected,
  me,
  onPick,
  onHit,
  onNew,
  alone,
}: {
  info: DeviceStatus;
  online: boolean;
  /** Out of reach while something covers it (the phone layout's call view). */
  covered: boolean;
  /** The account button and its menu. */
  account: ReactNode;
  conversations: ConversationSummary[];
  selected: string | null;
  me: string | undefined;
  /** `fromKeyboard`: the user goes on to the composer. */
  onPick: (id: string, fromKeyboard: boolean) => void;
  onHit: (conversation: string, message: string) => void;
  onNew: () => void;
  /** The only thing the window shows (a narrow window without an open conversation): its main landmark. */
  alone: boolean;
}) {
  const { t } = useI18n();
  const [search, setSearch] = useState('');
  const query = search.trim();
  const hits = useMessageSearch(query, conversations);

  const filter = search.toLowerCase();
  const shown = conversations.filter((c) => c.title.toLowerCase().includes(filter));
  const channels = shown.filter((c) => c.kind === 'channel');
  const directs = shown.filter((c) => c.kind === 'direct');
  // The conversations are one Tab stop (the open one, else the first); the
  // arrow keys move among them.
  const stop = shown.some((c) => c.id === selected) ? selected : (channels[0] ?? directs[0])?.id;

  return (
    <div className="cl-side" role={alone ? 'main' : 'complementary'} aria-label={info.server_name ?? ''} inert={covered}>
      <div className="cl-side-head" data-drag-region="">
        <div className="cl-side-id">
          <h1 className="cl-side-org">{info.server_name}</h1>
          <div className={joinClasses('cl-presence', online && 'on')}>{online ? t('chat.online') : t('chat.reconnecting')}</div>
        </div>
        {account}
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
        <Button variant="ghost" icon={<Plus />} aria-label={t('chat.new')} title={t('chat.new')} onClick={onNew} />
      </div>
      <nav
        className="cl-convs"
        aria-label={t('chat.back')}
        onKeyDown={(e) => {
          if ((e.target as HTMLElement).matches(CONVERSATION_ROWS)) onGroupKeyDown(e, CONVERSATION_ROWS);
        }}
      >
        {conversations.length === 0 && <div className="cl-side-empty kv-hint">{t('chat.noConversations')}</div>}
        <ConversationSection title={t('chat.channels')} list={channels} selected={selected} stop={stop} me={me} onPick={onPick} />
        <ConversationSection title={t('chat.directs')} list={directs} selected={selected} stop={stop} me={me} onPick={onPick} />
        {query.length >= MIN_SEARCH_LENGTH && <SearchHits hits={hits} search={search} onOpen={onHit} />}
      </nav>
      <div className="cl-side-foot">
        <ShieldCheck size={14} aria-hidden="true" />
        {t('chat.e2e')}
      </div>
    </div>
  );
}
