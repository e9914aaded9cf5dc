import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../../src/backend/types';
import { en } from '../../src/i18n/en';
import { fr } from '../../src/i18n/fr';
import { makeT } from '../../src/i18n/i18n';
import { arrivalAnnouncements, elsewhereAnnouncements, hitAnnouncement } from '../../src/screens/chat/arrivals';

const t = makeT('en', { en });
const ana = { sender_user: 'u-ana', sender_name: 'Ana Silva' };
const ben = { sender_user: 'u-ben', sender_name: 'Ben Okoro' };
let seq = 0;
const msg = (from: typeof ana, body: string, more: Partial<ChatMessage> = {}) =>
  ({ id: `m${++seq}`, seq, ...from, body, sent_at: 0, mine: false, kind: 'text', edited: false, deleted: false, ...more }) as ChatMessage;

describe('arrivalAnnouncements', () => {
  it.each([
    ['each of a few, own and deleted ones left out', [msg(ana, 'a'), msg(ana, 'mine', { mine: true }), msg(ben, 'b'), msg(ana, 'gone', { deleted: true })], ['Ana Silva: a', 'Ben Okoro: b']],
    ['a burst: counts per sender, then the last', [msg(ana, '1'), msg(ben, '2'), msg(ana, '3'), msg(ana, '4'), msg(ben, 'last')], ['3 new messages from Ana Silva', '2 new messages from Ben Okoro', 'Ben Okoro: last']],
    ['a burst whose last sender sent one: not read twice', [msg(ana, '1'), msg(ana, '2'), msg(ana, '3'), msg(ben, 'only')], ['3 new messages from Ana Silva', 'Ben Okoro: only']],
    ['a file without text reads its name', [msg(ana, '', { kind: 'file', file: { name: 'plan.pdf' } as ChatMessage['file'] })], ['Ana Silva: plan.pdf']],
    ['a note reads as the conversation shows it, never its code', [msg(ben, 'device_added', { kind: 'system' }), msg(ana, 'key_accepted', { kind: 'system' }), msg(ben, 'no_such_note', { kind: 'system' })], ['Ben Okoro has a new device in this conversation. Nothing is sent here until you check and accept it.', 'A device of Ana Silva was accepted.', 'The security of this conversation changed.']],
  ])('%s', (_what, arrived, said) => {
    expect(arrivalAnnouncements(t, arrived)).toEqual(said);
  });
});

describe('elsewhereAnnouncements', () => {
  const notice = (conversation: string, kind: string, name: string, sender_name: string) => ({ conversation, kind, name, sender_name, body: 'x' });
  it('names the conversation and the sender, counted, and leaves out the open one and junk', () => {
    const notices = [
      notice('c1', 'channel', 'atlas', 'Ana Silva'),
      notice('c1', 'channel', 'atlas', 'Ana Silva'),
      notice('c2', 'direct', 'Ben Okoro', 'Ben Okoro'),
      notice('open', 'channel', 'here', 'Ana Silva'),
      { conversation: 7 },
      null,
    ];
    expect(elsewhereAnnouncements(t, notices, 'open')).toEqual(['2 new messages in #atlas from Ana Silva', 'New message from Ben Okoro']);
    expect(elsewhereAnnouncements(makeT('fr', { en, fr }), [notice('c1', 'channel', 'atlas', 'Ana')], null)).toEqual(['Nouveau message dans #atlas de Ana']);
    expect(elsewhereAnnouncements(t, 'not a list', null)).toEqual([]);
  });
});

describe('hitAnnouncement', () => {
  it('reads the sender, the time and the start of a long text', () => {
    const long = `${'word '.repeat(30)}end`;
    const said = hitAnnouncement(t, msg(ana, long), '09:07');
    expect(said.startsWith('Found message from Ana Silva, 09:07: word word')).toBe(true);
    expect(said.endsWith('…')).toBe(true);
    expect(said).not.toContain('end');
  });
});
