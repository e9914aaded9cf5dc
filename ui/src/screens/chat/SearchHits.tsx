// Message search of the side bar: the search itself, run a moment after the
// query last changed, and the list of hits with the query marked in each.

import { useEffect, useState } from 'react';
import { useAnnounce } from '../../components';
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
 * While a new query is searched the hits of the one before stay, or null when
 * it had none: an outcome counts only once the query it answers has settled,
 * so a prefix typed on the way never reads out "no message found".
 */
export function useMessageSearch(query: string, conversations: ConversationSummary[]): SearchHit[] | null {
  const [found, setFound] = useState<{ query: string; hits: SearchHit[] }>({ query: '', hits: [] });
  useEffect(() => {
    if (query.length < MIN_SEARCH_LENGTH) return;
    let live = true;
    const timer = setTimeout(() => {
      UiBackend.searchMessages(query).then(
        (list) => live && setFound({ query, hits: Array.isArray(list) ? list : [] }),
        () => live && setFound({ query, hits: [] }),
      );
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, conversations]);
  if (query.length < MIN_SEARCH_LENGTH) return NO_HITS;
  if (found.query === query) return found.hits;
  return found.hits.length > 0 ? found.hits : null;
}

const NO_HITS: SearchHit[] = [];

export function SearchHits({
  hits,
  search,
  onOpen,
}: {
  /** null: still searching. */
  hits: SearchHit[] | null;
  /** The query as typed; its words are marked in each hit. */
  search: string;
  onOpen: (conversation: string, message: string) => void;
}) {
  const { t, formatDate } = useI18n();
  const announce = useAnnounce();
  // the outcome of each search is read out; the list itself is not live
  useEffect(() => {
    if (hits === null) return;
    announce(hits.length === 0 ? t('chat.searchNone') : t('chat.searchFound', { count: hits.length }));
  }, [hits, announce, t]);
  return (
    <section className="cl-conv-section" aria-label={t('chat.searchMessages')}>
      <h2 className="cl-conv-title">{t('chat.searchMessages')}</h2>
      {hits !== null && hits.length === 0 && <div className="cl-side-empty kv-hint">{t('chat.searchNone')}</div>}
      {(hits ?? []).map((h, i) => (
        <button
          key={`${h.conversation}/${h.message.id}/${i}`}
          type="button"
          className="cl-hit"
          onClick={() => onOpen(h.conversation, h.message.id)}
        >
          <span className="cl-hit-head">
            <strong>
              {h.kind === 'channel' ? '#' : ''}
              <bdi>{h.conversation_title}</bdi>
            </strong>
            <time>{formatDate(h.message.sent_at, false)}</time>
          </span>
          <span className="cl-hit-text">
            <span className="cl-hit-sender">{t('chat.hitSender', { name: h.message.sender_name })}</span>
            <bdi>
              <SearchSnippet text={h.message.body !== '' ? h.message.body : (h.message.file?.name ?? '')} query={search} />
            </bdi>
          </span>
        </button>
      ))}
    </section>
  );
}
