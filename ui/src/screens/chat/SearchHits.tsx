// Message search of the side bar: the search itself, run a moment after the
// query last changed, and the list of hits with the query marked in each.

import { useEffect, useState } from 'react';
import { UiBackend } from '../../backend/UiBackend';
import type { ConversationSummary, SearchHit } from '../../backend/types';
import { useI18n } from '../../i18n/I18nProvider';
import { searchSnippet } from './format';

const SEARCH_DELAY_MS = 200;

/** The shortest query, once trimmed, that searches the messages. */
export const MIN_SEARCH_LENGTH = 2;

export function SearchSnippet({ text, query }: { text: string; query: string }) {
  return (
    <>
      {searchSnippet(text, query).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

/**
 * The messages that match the trimmed query, 200 ms after its last change;
 * searched again when the conversations change. A short query has no hits.
 */
export function useMessageSearch(query: string, conversations: ConversationSummary[]): SearchHit[] {
  const [hits, setHits] = useState<SearchHit[]>([]);
  useEffect(() => {
    if (query.length < MIN_SEARCH_LENGTH) {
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
  return hits;
}

export function SearchHits({
  hits,
  search,
  onOpen,
}: {
  hits: SearchHit[];
  /** The query as typed; its words are marked in each hit. */
  search: string;
  onOpen: (conversation: string, message: string) => void;
}) {
  const { t, formatDate } = useI18n();
  return (
    <section className="cl-conv-section" aria-label={t('chat.searchMessages')}>
      <h2 className="cl-conv-title">{t('chat.searchMessages')}</h2>
      {hits.length === 0 && <div className="cl-side-empty kv-hint">{t('chat.searchNone')}</div>}
      {hits.map((h, i) => (
        <button
          key={`${h.conversation}/${h.message.id}/${i}`}
          type="button"
          className="cl-hit"
          onClick={() => onOpen(h.conversation, h.message.id)}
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
  );
}
