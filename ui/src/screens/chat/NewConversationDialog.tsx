// Starting a direct conversation with a colleague, or creating a channel, from
// the organisation's directory.

import { useEffect, useRef, useState } from 'react';
import { Check, Lock, Search } from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { DirectoryEntry } from '../../backend/types';
import { Button, Callout, Field, Modal, Segmented, TextInput, joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { UserAvatar } from './Avatars';

const SEARCH_DELAY_MS = 200;
type Kind = 'direct' | 'channel';

/** The line under a person's name: @username, then job title and department when present. */
export function personDetail(p: Pick<DirectoryEntry, 'username' | 'job_title' | 'department'>): string {
  const extra = [p.job_title, p.department].filter((x) => !!x).join(', ');
  return extra ? `@${p.username} · ${extra}` : `@${p.username}`;
}

/**
 * What was typed while the conversation was being made: the keys go to the
 * busy dialog, so they are kept here for its composer rather than lost.
 * `send`: Enter was pressed after them.
 */
export interface TypedAhead {
  text: string;
  send: boolean;
}

/**
 * `onCreated` opens the new conversation; the dialog stays busy until it has.
 * It gets what was typed meanwhile (read once the conversation opens).
 */
export function NewConversationDialog({
  onClose,
  onCreated,
}: {
  onClose: () => void;
  onCreated: (id: string, typed: { current: TypedAhead }) => void | Promise<void>;
}) {
  const { t } = useI18n();
  const [kind, setKind] = useState<Kind>('direct');
  const [query, setQuery] = useState('');
  // null until the directory first answers: nobody is said to match before then.
  const [results, setResults] = useState<DirectoryEntry[] | null>(null);
  const [unanswered, setUnanswered] = useState(false);
  const [ownId, setOwnId] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [name, setName] = useState('');
  const [topic, setTopic] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    UiBackend.me().then(
      (r) => live && setOwnId(r?.user_id ?? null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      UiBackend.directory(query).then(
        (list) => {
          if (!live || !Array.isArray(list)) return;
          setResults(list);
          setUnanswered(false);
        },
        () => live && setUnanswered(true),
      );
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query]);

  useEffect(() => {
    document.querySelector<HTMLInputElement>(kind === 'channel' ? '.cl-new-name' : '.cl-new-search')?.focus();
  }, [kind]);

  const people = (results ?? []).filter((p) => p.id !== ownId);
  const valid = kind === 'direct' ? selected.length === 1 : name.trim() !== '';

  const switchKind = (k: Kind) => {
    setKind(k);
    setSelected([]);
  };

  const pick = (id: string) => {
    if (kind === 'direct') setSelected([id]);
    else setSelected((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));
  };

  // A person writes on as soon as the conversation is asked for: while it
  // is being made, the keys are kept for its composer.
  const typed = useRef<TypedAhead>({ text: '', send: false });
  useEffect(() => {
    if (!busy) return;
    const keep = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
      const ahead = typed.current;
      if (e.key === 'Enter') ahead.send = ahead.text.trim() !== '';
      else if (e.key === 'Backspace') ahead.text = ahead.text.slice(0, -1);
      else if (e.key.length === 1 || [...e.key].length === 1) ahead.text += e.key;
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    document.addEventListener('keydown', keep, true);
    return () => document.removeEventListener('keydown', keep, true);
  }, [busy]);

  const create = async () => {
    if (!valid || busy) return;
    typed.current = { text: '', send: false };
    setBusy(true);
    setError(null);
    try {
      const id = await UiBackend.createConversation(kind, name.trim(), topic.trim(), selected);
      await onCreated(id, typed);
    } catch (e) {
      setError(error_text(t, errorString(e)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      title={t('new.title')}
      width={560}
      footer={
        <>
          <Button onClick={onClose}>{t('action.cancel')}</Button>
          <Button variant="primary" loading={busy} disabled={!valid} onClick={() => void create()}>
            {kind === 'direct' ? t('new.startDirect') : t('new.createChannel')}
          </Button>
        </>
      }
    >
      <div className="kv-stack cl-new">
        <Segmented<Kind>
          ariaLabel={t('new.title')}
          value={kind}
          onChange={switchKind}
          options={[
            { value: 'direct', label: t('new.direct') },
            { value: 'channel', label: t('new.channel') },
          ]}
        />
        {error && (
          <div role="alert">
            <Callout tone="danger">{error}</Callout>
          </div>
        )}
        {kind === 'channel' && (
          <div className="kv-grid-2">
            <Field label={t('new.name')}>
              {(id) => (
                <TextInput
                  id={id}
                  className="cl-new-name"
                  maxLength={80}
                  placeholder={t('new.namePlaceholder')}
                  value={name}
                  onChange={(e) => setName(e.target.value)}
                />
              )}
            </Field>
            <Field label={t('new.topic')}>
              {(id) => <TextInput id={id} maxLength={300} value={topic} onChange={(e) => setTopic(e.target.value)} />}
            </Field>
          </div>
        )}
        <div className="cl-search">
          <Search size={16} aria-hidden="true" />
          <TextInput
            className="cl-new-search"
            type="search"
            aria-label={t('new.searchPeople')}
            placeholder={t('new.searchPeople')}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
        <div className="cl-people" role="group" aria-label={t('new.searchPeople')}>
          {people.length === 0 && <div className="kv-hint">{t(results ? 'new.nobody' : unanswered ? 'new.peopleUnavailable' : 'new.loadingPeople')}</div>}
          {people.map((p) => {
            const on = selected.includes(p.id);
            return (
              <button
                key={p.id}
                type="button"
                className={joinClasses('cl-person', on && 'on')}
                aria-pressed={on}
                onClick={() => pick(p.id)}
              >
                <UserAvatar user={p.id} at={p.avatar_at ?? null} name={p.display_name} size={32} presence />
                <span className="cl-person-main">
                  <strong>{p.display_name}</strong>
                  <span className="kv-hint">{personDetail(p)}</span>
                </span>
                {on && <Check className="cl-person-check" size={16} aria-hidden="true" />}
              </button>
            );
          })}
        </div>
        <div className="kv-hint cl-new-hint">
          <Lock size={12} aria-hidden="true" /> {t('new.e2eHint')}
        </div>
      </div>
    </Modal>
  );
}
