import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage, Member, MemberDevice } from '../../src/backend/types';
import { en as enTexts } from '../../src/i18n/en';
import { fr as frTexts } from '../../src/i18n/fr';
import { hourCycleOf, makeT } from '../../src/i18n/i18n';
import { autoInstallText, formatUpdateTime } from '../../src/screens/updateView';
import {
  callLogText,
  callStatusText,
  ephemeralLabel,
  expiryText,
  fileKind,
  formatCallDuration,
  formatFileSize,
  hasActions,
  isMissedCall,
  isPreviewable,
  listDateText,
  messageKey,
  messageTimeFormats,
  pastedFileName,
  readReceipt,
  rowLayout,
  searchSnippet,
  systemText,
  watermarkImage,
} from '../../src/screens/chat/format';
import { createPresenceStore, createUrlCache, ownState } from '../../src/screens/chat/presence';
import { playMessageBlip, wantsBlip } from '../../src/screens/chat/tones';
import { dotSize } from '../../src/screens/chat/Avatars';
import { heldSentence, nextHeld } from '../../src/screens/chat/KeyChangeBanner';
import { isHeld } from '../../src/screens/chat/MemberDevices';
import { personDetail } from '../../src/screens/chat/NewConversationDialog';
import { createDemoChat } from '../../src/backend/demoChat';
import { coalesced, keepUnchanged, sameValue } from '../../src/screens/chat/keepUnchanged';
import { PAGE_SIZE, refreshLimit, withNewest, type MessageSet } from '../../src/screens/chat/messagePages';
import { messagePage } from '../../src/backend/demoChat';
import { makeFormatDate } from '../../src/i18n/i18n';
import { DEMO_USERS } from '../../src/backend/demo';

const en = makeT('en');
const fr = makeT('fr', { en: enTexts, fr: frTexts });

function msg(over: Partial<ChatMessage>): ChatMessage {
  return {
    id: 'm1',
    seq: 1,
    sender_user: 'u-a',
    sender_name: 'A',
    body: 'x',
    sent_at: new Date(2026, 2, 10, 12, 0, 0).getTime(),
    mine: false,
    kind: 'text',
    verified: true,
    edited: false,
    deleted: false,
    ...over,
  };
}

describe('call records and call banner texts', () => {
  it.each([
    [{ answered: true, declined: false, duration: 754 }, false, 'Call · 12 min 34 s'],
    [{ answered: true, declined: false, duration: 59 }, true, 'Call · 59 s'],
    [{ answered: false, declined: true, duration: 0 }, true, 'Call declined'],
    [{ answered: false, declined: true, duration: 0 }, false, 'You declined the call'],
    [{ answered: false, declined: false, duration: 0 }, true, 'Call not answered'],
    [{ answered: false, declined: false, duration: 0 }, false, 'Missed call'],
  ])('%o mine=%s', (call, mine, text) => {
    expect(callLogText(en, { call_id: 'c', ...call }, mine)).toBe(text);
  });

  it('marks only calls of others that nobody answered or declined as missed', () => {
    const call = { call_id: 'c', answered: false, declined: false, duration: 0 };
    expect(isMissedCall(msg({ kind: 'call', call }))).toBe(true);
    expect(isMissedCall(msg({ kind: 'call', call, mine: true }))).toBe(false);
    expect(isMissedCall(msg({ kind: 'call', call: { ...call, declined: true } }))).toBe(false);
  });

  it.each([
    [(59 * 60 + 5) * 1000, '59:05'],
    [(3600 + 2 * 60 + 3) * 1000, '1:02:03'],
    [-5000, '0:00'],
    [999, '0:00'],
  ])('duration %i ms reads %s', (ms, text) => {
    expect(formatCallDuration(ms)).toBe(text);
  });

  it.each([
    [null, false, 'Connecting…'],
    [{ conversation: 'c', status: 'reconnecting' }, false, 'Reconnecting…'],
    [{ conversation: 'c', status: 'connected', others: 0 }, true, 'Ringing…'],
    [{ conversation: 'c', status: 'connected', others: 0 }, false, 'Waiting for the others'],
    [{ conversation: 'c', status: 'connected', others: 3 }, false, '3 participants'],
    [{ conversation: 'c', status: 'connected', others: 1 }, false, '1 participant'],
  ])('status of %o (direct %s)', (report, direct, text) => {
    expect(callStatusText(en, report, direct)).toBe(text);
  });
});

describe('system notes', () => {
  it.each([
    ['key_changed', 'Nina', en, 'The security key of a device of Nina changed. Messages under the new key are marked unverified, and nothing is sent here until you check and accept it.'],
    ['device_added', 'Nina', fr, "Nina a un nouvel appareil dans cette conversation. Rien n'est envoyé ici tant que vous ne l'avez pas vérifié et accepté."],
    ['former_member', '', en, '? is no longer in this conversation: the message above was sent before they left.'],
    ['device_removed', 'Nina', fr, "Un appareil de Nina a été retiré de cette conversation : il ne lit plus rien de ce qui s'écrit ici."],
    ['security_changed', '', fr, "La sécurité de cette conversation a changé : son groupe ne correspond pas aux appareils que cet ordinateur connaît."],
    ['member_left', 'Nina', en, 'Nina left the channel'],
    ['member_left', 'Nina', fr, 'Nina a quitté le canal'],
    ['a_code_of_a_later_version', 'Nina', en, 'The security of this conversation changed.'],
  ])('%s', (body, name, t, text) => {
    expect(systemText(t, msg({ kind: 'system', body, sender_name: name }))).toBe(text);
  });

  it.each([
    ['own_device_added', en, 'Your new device “\u2068laptop\u2069”: check it is yours. Nothing is sent here until you accept it.'],
    ['device_vouched', en, 'Nina confirmed their new device “\u2068laptop\u2069”.'],
    ['device_vouched', fr, 'Nina a confirmé son nouvel appareil «\u00A0\u2068laptop\u2069\u00A0».'],
    ['device_removed_by_owner', en, 'Nina removed their device “\u2068laptop\u2069”'],
    ['device_removed_by_owner', fr, 'Nina a retiré son appareil «\u00A0\u2068laptop\u2069\u00A0»'],
  ])('%s names the device by its name, for any person', (body, t, text) => {
    expect(systemText(t, msg({ kind: 'system', body, sender_name: 'Nina', device_name: 'laptop' }))).toBe(text);
  });

  // NamesCannotHide: a device named like the program's own words, or like
  // another placeholder, stays a quoted name in every note.
  it.each([
    ['own_device_added', 'Your new device', en, 'Your new device “\u2068Your new device\u2069”: check it is yours.'],
    ['device_joined', 'This device', en, 'Nina joined this conversation with the device “\u2068This device\u2069”.'],
    ['first_contact', '{fingerprint}', en, 'Nina joined this conversation with the device “\u2068{fingerprint}\u2069”. Its fingerprint is 1234'],
    ['unlisted_device', 'x:Your new device', fr, "Un appareil de quelqu'un qui n'est pas membre de cette conversation («\u00A0\u2068x:Your new device\u2069\u00A0»)"],
    ['device_removed_by', '', en, 'Nina removed ?’s device “\u2068?\u2069”.'],
  ])('NamesCannotHide: %s with a device named %j', (body, device, t, start) => {
    const text = systemText(t, msg({ kind: 'system', body, sender_name: 'Nina', device_name: device, fingerprint: '1234' }));
    expect(text.slice(0, start.length)).toBe(start);
  });

  it('offer no actions, and the demo refuses to send until each held device is accepted', async () => {
    expect(hasActions(msg({ kind: 'system', id: 'system-3-key_changed-u:d' }), false)).toBe(false);
    const events: string[] = [];
    const chat = createDemoChat(DEMO_USERS, (e) => events.push(e), true);
    const c3 = () => (chat.conversations({}) as Array<{ id: string; key_change?: boolean }>).find((c) => c.id === 'c3');
    expect(c3()?.key_change).toBe(true);
    const list = chat.messages({ conversation: 'c3' }) as ChatMessage[];
    expect(list.map((m) => [m.kind, m.verified])).toEqual([
      ['text', true],
      ['system', true],
      ['text', false],
      ['system', true],
    ]);
    const devices = () => chat.member_devices({ conversation: 'c3' }) as MemberDevice[];
    const held = devices().filter((d) => d.state === 'new_device' || d.state === 'key_changed');
    expect(held.map((d) => d.state)).toEqual(['key_changed', 'new_device']);
    for (const d of held) expect(d.fingerprint).toMatch(/^\d{5}( \d{5}){5}$/);
    expect(() => chat.send_message({ conversation: 'c3', body: 'hi', expiresIn: null })).toThrow();
    expect(() => chat.accept_key_change({ conversation: 'c3', device: held[1].identity, fingerprint: '0' })).toThrow();
    await chat.accept_key_change({ conversation: 'c3', device: held[1].identity, fingerprint: held[1].fingerprint });
    expect(c3()?.key_change).toBe(true);
    expect(devices().find((d) => d.identity === held[0].identity)?.state).toBe('key_changed');
    expect(() => chat.send_message({ conversation: 'c3', body: 'hi', expiresIn: null })).toThrow();
    await chat.accept_key_change({ conversation: 'c3', device: held[0].identity, fingerprint: held[0].fingerprint });
    expect(c3()?.key_change).toBe(false);
    expect(events).toEqual(['messenger-changed', 'messenger-changed']);
    expect((chat.messages({ conversation: 'c3' }) as ChatMessage[]).at(-1)?.body).toBe('key_accepted');
    expect(() => chat.send_message({ conversation: 'c3', body: 'hi', expiresIn: null })).not.toThrow();
  });

  it('in the demo, a held device is removed under the fingerprint shown, listed as removed and taken back', () => {
    const chat = createDemoChat(DEMO_USERS, () => undefined, true);
    const devices = () => chat.member_devices({ conversation: 'c3' }) as MemberDevice[];
    const [own, , laptop] = devices();
    expect(() => chat.remove_held_device({ conversation: 'c3', device: own.identity, fingerprint: own.fingerprint })).toThrow('nothing to change');
    expect(() => chat.remove_held_device({ conversation: 'c3', device: laptop.identity, fingerprint: '' })).toThrow();
    chat.remove_held_device({ conversation: 'c3', device: laptop.identity, fingerprint: laptop.fingerprint });
    expect(devices().find((d) => d.identity === laptop.identity)?.state).toBe('removed');
    expect((chat.messages({ conversation: 'c3' }) as ChatMessage[]).at(-1)?.body).toBe('device_removed');
    expect(() => chat.send_message({ conversation: 'c3', body: 'hi', expiresIn: null })).toThrow();
    // Taken back, it is no longer listed until it comes back.
    chat.take_back_device({ device: laptop.identity });
    expect(devices().map((d) => d.identity)).not.toContain(laptop.identity);
    expect(() => chat.take_back_device({ device: laptop.identity })).toThrow('nothing to change');
  });
});

describe('the held-devices notice', () => {
  const held = (user: string, device: string): MemberDevice => ({
    user_id: user, display_name: user, device_id: device, identity: `${user}:${device}`,
    fingerprint: `${device} print`, state: 'new_device', since: null,
  });
  const plain = (s: string) => s.replace(/[\u2068\u2069]/g, '');

  it.each([
    [[held('Nina', 'a')], en, 'en', 'A device of Nina waits for your check before you write here.'],
    [[held('Nina', 'a'), held('Nina', 'b'), held('Ben', 'c')], en, 'en', '3 devices of Nina and Ben wait for your check before you write here.'],
    [[held('Nina', 'a'), held('Ben', 'c')], fr, 'fr', '2 appareils de Nina et Ben attendent votre vérification avant que vous écriviez ici.'],
  ])('reads out whose devices and how many (%#)', (list, t, lang, text) => {
    const said = heldSentence(t, lang, list);
    expect(plain(said)).toBe(text);
    for (const d of list) expect(said).not.toContain(d.fingerprint);
  });

  it.each([
    ['new_device', true],
    ['key_changed', true],
    ['accepted', false],
    ['this_device', false],
    ['removed', false],
    ['owner_removed', false],
  ])('a device in the state %s waits for the user: %s', (state, waits) => {
    expect(isHeld({ ...held('Nina', 'a'), state })).toBe(waits);
  });

  it.each([
    [['a', 'b', 'c'], 'a', 'b'],
    [['a', 'b', 'c'], 'b', 'c'],
    [['a', 'b', 'c'], 'c', 'b'],
    [['a'], 'a', null],
  ])('after settling one of %o (%s), the focus goes to %s', (devices, settled, next) => {
    const list = devices.map((d) => held('Nina', d));
    expect(nextHeld(list, held('Nina', settled))?.device_id ?? null).toBe(next);
  });
});

describe('files', () => {
  it.each([
    [512, 'en', '512 B'],
    [1536, 'en', '1.5 KB'],
    [153600, 'en', '150 KB'],
    [2841102, 'en', '2.7 MB'],
    [1536, 'fr', '1,5 Ko'],
    [3 * 1024 ** 4, 'en', '3,072 GB'],
  ])('%i bytes in %s read %s', (bytes, lang, text) => {
    expect(formatFileSize(bytes, lang)).toBe(text);
  });

  it.each([
    ['image/png', 'image'],
    ['video/mp4', 'video'],
    ['audio/ogg', 'audio'],
    ['application/x-7z-compressed', 'archive'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'sheet'],
    ['text/csv', 'sheet'],
    ['application/pdf', 'document'],
    ['application/octet-stream', 'file'],
  ])('%s is a %s', (mime, kind) => {
    expect(fileKind(mime)).toBe(kind);
  });

  it('previews the five picture types up to 25 MiB', () => {
    expect(isPreviewable({ mime: 'image/png', size: 26_214_400 })).toBe(true);
    expect(isPreviewable({ mime: 'image/png', size: 26_214_401 })).toBe(false);
    expect(isPreviewable({ mime: 'image/svg+xml', size: 10 })).toBe(false);
  });

  it.each([
    ['', 'image/png', 'en', 'pasted-20250131142501.png'],
    ['image.png', 'image/jpeg', 'en', 'pasted-20250131142501.jpg'],
    ['', 'image/png', 'fr', 'collage-20250131142501.png'],
    ['', 'weird', 'en', 'pasted-20250131142501.bin'],
    ['report.pdf', 'application/pdf', 'en', 'report.pdf'],
  ])('pasted %j of type %s (%s) is named %s', (name, mime, lang, expected) => {
    const t = lang === 'fr' ? fr : en;
    expect(pastedFileName(t, name, mime, new Date(Date.UTC(2025, 0, 31, 14, 25, 1, 450)))).toBe(expected);
  });
});

describe('disappearing messages', () => {
  it.each([
    [3600, '1 h'],
    [86400, '1 day'],
    [604800, '7 days'],
  ])('lifetime %i reads %s', (s, text) => {
    expect(ephemeralLabel(en, s)).toBe(text);
  });

  it.each([
    [90_000, 'disappears in 2 min'],
    [30_000, 'disappears in 1 min'],
    [-5_000, 'disappears in 1 min'],
    [3 * 3_600_000, 'disappears in 3 h'],
    [25 * 3_600_000, 'disappears in 2 days'],
  ])('%i ms left reads %s', (left, text) => {
    expect(expiryText(en, 1_000_000_000 + left, 1_000_000_000)).toBe(text);
  });
});

describe('search snippet', () => {
  const render = (pieces: { text: string; mark: boolean }[]) => pieces.map((p) => (p.mark ? `[${p.text}]` : p.text)).join('');

  it('marks accented matches of a plain query', () => {
    expect(render(searchSnippet("Réunion à l'École demain", 'ecole'))).toBe("Réunion à l'[École] demain");
  });

  it('starts 30 characters before the first match with an ellipsis', () => {
    const body = 'a'.repeat(100) + 'needle' + 'b'.repeat(200);
    const pieces = searchSnippet(body, 'needle');
    expect(pieces[0]).toEqual({ text: '…', mark: false });
    const text = pieces.slice(1).map((p) => p.text).join('');
    expect(text).toBe(body.slice(70, 210));
    expect(pieces.filter((p) => p.mark).map((p) => p.text)).toEqual(['needle']);
  });

  it('marks every word, earliest first, the first listed word on a tie', () => {
    expect(render(searchSnippet('plan the plane', 'plane plan'))).toBe('[plan] the [plane]');
  });
});

describe('watermark', () => {
  it('draws escaped text in black on light themes and white on dark ones', () => {
    const light = decodeURIComponent(watermarkImage(`Ann <b> & "O'Neil"`, false));
    expect(light).toContain('fill="#000000" fill-opacity="0.07"');
    expect(light).toContain('Ann &#60;b&#62; &#38; &#34;O&#39;Neil&#34;');
    expect(light.startsWith('url("data:image/svg+xml;charset=utf-8,')).toBe(true);
    expect(decodeURIComponent(watermarkImage('x', true))).toContain('fill="#ffffff"');
  });
});

describe('message layout', () => {
  const t0 = new Date(2026, 2, 10, 23, 50, 0).getTime();

  it.each([
    ['same sender and kind 299 999 ms apart', { sent_at: t0 + 299_999 }, true],
    ['300 000 ms apart', { sent_at: t0 + 300_000 }, false],
    ['another kind', { sent_at: t0 + 1000, kind: 'file' }, false],
    ['another sender', { sent_at: t0 + 1000, sender_user: 'u-b' }, false],
  ])('%s', (_name, over, grouped) => {
    const list = [msg({ sent_at: t0 }), msg({ id: 'm2', seq: 2, ...over })];
    expect(rowLayout(list, 1)).toEqual({ newDay: false, grouped });
  });

  it('starts a new day after midnight and never groups across it', () => {
    const list = [msg({ sent_at: t0 }), msg({ id: 'm2', seq: 2, sent_at: t0 + 11 * 60_000 })];
    expect(rowLayout(list, 0)).toEqual({ newDay: true, grouped: false });
    expect(rowLayout(list, 1)).toEqual({ newDay: true, grouped: false });
  });

  it.each([
    [{}, true],
    [{ deleted: true }, false],
    [{ id: 'seq-12' }, false],
    [{ id: '' }, false],
    [{ kind: 'undecryptable' }, false],
    [{ kind: 'system' }, false],
    [{ kind: 'file' }, true],
  ])('actions for %o: %s', (over, expected) => {
    expect(hasActions(msg(over), false)).toBe(expected);
  });

  const member = (user_id: string, read_seq: number): Member => ({
    user_id,
    username: user_id,
    display_name: user_id,
    role: 'member',
    read_seq,
    avatar_at: null,
  });

  it('reads a receipt as read only when every other member has read', () => {
    expect(readReceipt([member('me', 0), member('b', 7)], 'me', 7)).toEqual({ sent: true, read: true, readers: 1, others: 1 });
    expect(readReceipt([member('me', 0), member('b', 9), member('c', 7), member('d', 3)], 'me', 7)).toEqual({
      sent: true,
      read: false,
      readers: 2,
      others: 3,
    });
    expect(readReceipt([member('me', 0)], 'me', 7).read).toBe(false);
  });

  it('never reads a message still waiting on this device as sent or read', () => {
    expect(readReceipt([member('me', 0), member('b', 0)], 'me', 0)).toEqual({
      sent: false,
      read: false,
      readers: 0,
      others: 1,
    });
  });
});

describe('presence', () => {
  it.each([
    [{ mine: 'invisible', in_call: true }, 'offline'],
    [{ mine: 'busy', in_call: true }, 'in_call'],
    [{ mine: '', in_call: false }, 'available'],
    [{ mine: 'dnd', in_call: false }, 'dnd'],
  ])('own state of %o is %s', (p, state) => {
    expect(ownState({ users: {}, ...p })).toBe(state);
  });

  it.each([
    [24, 10],
    [28, 11],
    [30, 11],
    [32, 12],
  ])('a %i px avatar has a %i px dot', (size, dot) => {
    expect(dotSize(size)).toBe(dot);
  });

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function fakeBackend() {
    const backend = {
      answers: [] as unknown[],
      polls: 0,
      setPresence: vi.fn(async (_s: string): Promise<unknown> => null),
      presence: vi.fn(async () => {
        backend.polls++;
        const next = backend.answers.shift();
        if (next instanceof Error) throw next;
        return (next ?? { users: { 'u-b': 'away' }, mine: '', in_call: false }) as never;
      }),
    };
    return backend;
  }

  it('polls only while subscribed, once at the start and every 15 s', async () => {
    const backend = fakeBackend();
    const store = createPresenceStore(backend);
    const stop = store.startPolling();
    const stop2 = store.startPolling();
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.polls).toBe(1);
    expect(store.stateOf('u-b')).toBe('away');
    expect(store.stateOf('u-x')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(backend.polls).toBe(2);
    stop();
    stop2();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(backend.polls).toBe(2);
    store.startPolling();
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.polls).toBe(3);
  });

  it('shows a chosen status at once and keeps it after a refusal until the next poll', async () => {
    const backend = fakeBackend();
    backend.setPresence.mockRejectedValueOnce('forbidden');
    const store = createPresenceStore(backend);
    const seen: string[] = [];
    store.subscribe(() => seen.push(store.own().choice));
    const done = store.setOwnStatus('away');
    expect(store.own()).toEqual({ choice: 'away', state: 'away' });
    await expect(done).rejects.toBe('forbidden');
    expect(store.own().choice).toBe('away');
    backend.answers.push(new Error('offline'));
    await store.poll();
    expect(store.own().choice).toBe('away');
    await store.poll();
    expect(store.own().choice).toBe('');
    expect(seen).toEqual(['away', '']);
  });

  it('shares one request per key and forgets a failed one', async () => {
    const cache = createUrlCache();
    const load = vi.fn().mockRejectedValueOnce('not_found').mockResolvedValue('blob:1');
    await expect(cache.get('u/1', load)).rejects.toBe('not_found');
    const a = cache.get('u/1', load);
    const b = cache.get('u/1', load);
    expect(a).toBe(b);
    expect(await a).toBe('blob:1');
    expect(load).toHaveBeenCalledTimes(2);
  });
});

describe('message tone', () => {
  const page = { visible: true, focused: true };
  it.each([
    ['all from the open conversation', [{ conversation: 'c1' }, { conversation: 'c1' }], page, true, false],
    ['one from another conversation', [{ conversation: 'c1' }, { conversation: 'c2' }], page, true, true],
    ['sounds off', [{ conversation: 'c2' }], page, false, false],
    ['window in the background', [{ conversation: 'c2' }], { visible: true, focused: false }, true, false],
    ['page hidden', [{ conversation: 'c2' }], { visible: false, focused: true }, true, false],
  ])('%s', (_name, notices, focus, sounds, expected) => {
    expect(wantsBlip(notices, 'c1', { sounds }, focus)).toBe(expected);
  });

  it('closes its audio context once the notes have played, and opens a new one for the next', () => {
    vi.useFakeTimers();
    const made: { close: ReturnType<typeof vi.fn> }[] = [];
    const node = () => ({
      connect: () => undefined,
      start: () => undefined,
      stop: () => undefined,
      frequency: {},
      gain: { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined },
    });
    class FakeContext {
      currentTime = 0;
      destination = {};
      close = vi.fn(() => Promise.resolve());
      constructor() {
        made.push(this);
      }
      resume() {
        return Promise.resolve();
      }
      createOscillator() {
        return node();
      }
      createGain() {
        return node();
      }
    }
    vi.stubGlobal('AudioContext', FakeContext);
    try {
      playMessageBlip();
      vi.advanceTimersByTime(500);
      playMessageBlip();  // a second blip soon after reuses the open context
      expect(made).toHaveLength(1);
      vi.advanceTimersByTime(900);
      expect(made[0].close).not.toHaveBeenCalled();
      vi.advanceTimersByTime(200);
      expect(made[0].close).toHaveBeenCalledTimes(1);
      playMessageBlip();
      expect(made).toHaveLength(2);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});

describe('new conversation dialog', () => {
  it.each([
    [{ username: 'ana', job_title: 'Lead', department: 'Ops' }, '@ana · Lead, Ops'],
    [{ username: 'ana', job_title: '', department: 'Ops' }, '@ana · Ops'],
    [{ username: 'ana', job_title: '', department: '' }, '@ana'],
  ])('%o', (p, text) => {
    expect(personDetail(p)).toBe(text);
  });
});

describe('demo chat', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends a file after four transfer events', async () => {
    const events: Array<[string, unknown]> = [];
    const chat = createDemoChat(DEMO_USERS, (e, p) => events.push([e, p]));
    const staged = (await chat.pick_files({})) as Array<{ id: string }>;
    const sending = Promise.resolve(chat.send_file({ conversation: 'c1', id: staged[0].id, caption: ' hi ', expiresIn: null }));
    await vi.advanceTimersByTimeAsync(1000);
    const sent = (await sending) as ChatMessage;
    expect(events.map(([e, p]) => [e, (p as { done: number }).done])).toEqual([
      ['transfer', 1],
      ['transfer', 2],
      ['transfer', 3],
      ['transfer', 4],
    ]);
    expect(sent).toMatchObject({ kind: 'file', body: 'hi', mine: true, file: { size: 412_877 } });
  });

  it('adds and withdraws the own reaction and reports the change', async () => {
    const events: string[] = [];
    const chat = createDemoChat(DEMO_USERS, (e) => events.push(e));
    const list = () => chat.messages({ conversation: 'c1' }) as ChatMessage[];
    const first = list()[0];
    chat.react({ conversation: 'c1', message: first.id, emoji: '👍', on: false });
    expect(list()[0].reactions).toBeUndefined();
    chat.react({ conversation: 'c1', message: first.id, emoji: '😮', on: true });
    expect(list()[0].reactions).toEqual([{ emoji: '😮', users: ['u-camille'] }]);
    expect(events).toEqual(['messenger-changed', 'messenger-changed']);
  });

  it('lists the demo conversations with their last message and searches all of them', () => {
    const chat = createDemoChat(DEMO_USERS, () => undefined);
    const convs = chat.conversations({}) as Array<{ id: string; unread: number; last_message: ChatMessage | null }>;
    expect(convs.map((c) => [c.id, c.unread])).toEqual([
      ['c1', 0],
      ['c2', 2],
      ['c3', 1],
    ]);
    expect((chat.messages({ conversation: 'c1' }) as unknown[]).length).toBe(8);
    const hits = chat.search_messages({ query: 'REMINDER' }) as Array<{ conversation: string; kind: string }>;
    expect(hits).toEqual([expect.objectContaining({ conversation: 'c2', kind: 'channel' })]);
  });
});

describe('conversation list date', () => {
  const now = new Date(2026, 11, 15, 16, 30).getTime();
  it('shows the time for today and the date before, and a dash for what is no date', () => {
    const date = makeFormatDate('en');
    expect(listDateText(new Date(2026, 11, 15, 9, 5).getTime(), now, 'en', date, 'h23')).toBe('09:05');
    expect(listDateText(new Date(2026, 11, 15, 9, 5).getTime(), now, 'fr', makeFormatDate('fr'), 'h23')).toBe('09:05');
    expect(listDateText(new Date(2026, 11, 14, 23, 59).getTime(), now, 'en', date)).toBe('14 Dec 2026');
    for (const bad of [Number.NaN, Number.POSITIVE_INFINITY, 9e15]) expect(listDateText(bad, now, 'en', date)).toBe('—');
  });
});

describe('message pages', () => {
  const m = (seq: number, body = `b${seq}`) => ({ id: `m${seq}`, seq, body }) as unknown as ChatMessage;
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => m(from + i));
  const seqs = (set: MessageSet) => [set.list[0]?.seq, set.list.at(-1)?.seq, set.list.length, set.complete];
  const held = (from: number, to: number, complete = false): MessageSet => ({ conv: 'c', list: range(from, to), complete });

  it('reads a page at the newest message, else all that is held', () => {
    expect(refreshLimit(held(1, 300), 'c', true)).toBe(PAGE_SIZE);
    expect(refreshLimit(held(1, 300), 'c', false)).toBe(300);
    expect(refreshLimit(held(1, 300), 'other', false)).toBe(PAGE_SIZE);
    expect(refreshLimit(held(1, 20), 'c', false)).toBe(PAGE_SIZE);
  });

  it('joins the newest messages to what is held', () => {
    const table: Array<[string, MessageSet, ChatMessage[], number, boolean, unknown[]]> = [
      ['first page', { conv: null, list: [], complete: false }, range(901, 1000), 100, true, [901, 1000, 100, false]],
      ['short conversation', { conv: null, list: [], complete: false }, range(1, 30), 100, true, [1, 30, 30, true]],
      ['scrolled up: older pages stay', held(701, 1000), range(711, 1010), 300, false, [701, 1010, 310, false]],
      ['at the newest: let go', held(701, 1000, true), range(911, 1010), 100, true, [911, 1010, 100, false]],
      ['more arrived than read', held(701, 1000, true), range(1101, 1400), 300, false, [1101, 1400, 300, false]],
      ['all of it', held(1, 150, true), range(1, 151), 200, false, [1, 151, 151, true]],
      ['older ones: a longer newest part', held(901, 1000), range(801, 1000), 200, false, [801, 1000, 200, false]],
      ['older ones reach the first', held(41, 140), range(1, 140), 240, false, [1, 140, 140, true]],
    ];
    for (const [name, before, fresh, limit, atNewest, want] of table)
      expect(seqs(withNewest(before, 'c', fresh, limit, atNewest)), name).toEqual(want);
    // unchanged messages keep their objects
    const before = held(701, 1000);
    expect(withNewest(before, 'c', range(711, 1010), 300, false).list[150]).toBe(before.list[150]);
  });

  it('answers pages in demo mode as the native side does', () => {
    const all = range(1, 5);
    const table: Array<[Record<string, unknown>, number[]]> = [
      [{}, [1, 2, 3, 4, 5]],
      [{ limit: 2 }, [4, 5]],
      [{ limit: 9 }, [1, 2, 3, 4, 5]],
      [{ limit: 0 }, []],
    ];
    for (const [args, want] of table) expect(messagePage(all, args).map((x) => x.seq), JSON.stringify(args)).toEqual(want);
  });
});

describe('keeping unchanged entries', () => {
  const m = (seq: number, body: string, extra: Partial<ChatMessage> = {}) =>
    ({ id: `m${seq}`, seq, body, reactions: [{ emoji: '👍', users: ['u1'] }], ...extra }) as unknown as ChatMessage;

  it('keeps equal entries, takes changed ones, and keeps the list when nothing changed', () => {
    const before = [m(1, 'a'), m(2, 'b'), m(3, 'c')];
    const same = keepUnchanged(before, [m(1, 'a'), m(2, 'b'), m(3, 'c')], messageKey);
    expect(same).toBe(before);
    const edited = keepUnchanged(before, [m(1, 'a'), m(2, 'b2'), m(3, 'c')], messageKey);
    expect(edited).not.toBe(before);
    expect(edited[0]).toBe(before[0]);
    expect(edited[1]).not.toBe(before[1]);
    expect(edited[2]).toBe(before[2]);
    const grown = keepUnchanged(before, [m(1, 'a'), m(2, 'b'), m(3, 'c'), m(4, 'd')], messageKey);
    expect(grown.slice(0, 3).every((x, i) => x === before[i])).toBe(true);
    const reacted = keepUnchanged(before, [m(1, 'a', { reactions: [{ emoji: '👍', users: ['u1', 'u2'] }] })], messageKey);
    expect(reacted[0]).not.toBe(before[0]);
    // out of place: found by key
    const shifted = keepUnchanged(before, [m(1, 'a'), m(3, 'c')], messageKey);
    expect(shifted[0]).toBe(before[0]);
    expect(shifted[1]).toBe(before[2]);
  });

  it('compares JSON values member by member', () => {
    const table: Array<[unknown, unknown, boolean]> = [
      [{ a: [1, { b: null }] }, { a: [1, { b: null }] }, true],
      [{ a: 1 }, { a: 1, b: undefined }, false],
      [{ a: 1, b: 2 }, { a: 1 }, false],
      [{ a: 1 }, { b: 1 }, false],
      [[1, 2], { 0: 1, 1: 2 }, false],
      [null, {}, false],
      ['1', 1, false],
    ];
    for (const [a, b, want] of table) expect(sameValue(a, b)).toBe(want);
  });

  it('runs a reload once more after the running one, however often it was asked', async () => {
    let runs = 0;
    let release: () => void = () => undefined;
    const task = coalesced(async () => {
      runs++;
      await new Promise<void>((r) => (release = r));
    });
    const first = task();
    void task();
    void task();
    release();
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    release();
    await first;
    expect(runs).toBe(2);
  });
});

describe('message times', () => {
  it('show a placeholder for any time a date cannot hold, and never throw', () => {
    for (const lang of ['en', 'fr']) {
      const f = messageTimeFormats(lang);
      for (const ms of [9_000_000_000_000_000, -9_000_000_000_000_000, Number.NaN, Number.POSITIVE_INFINITY]) {
        expect(f.timeOf(ms)).toBe('—');
        expect(f.dayOf(ms)).toBe('—');
      }
      const noon = new Date(2026, 4, 6, 12, 5).getTime();
      expect(f.timeOf(noon)).toMatch(/12.05/);
      expect(f.dayOf(noon)).toMatch(lang === 'fr' ? /Mercredi/ : /Wednesday/);
    }
  });

  // a day heading starts with a capital; the month inside stays as the language writes it
  it.each([
    ['en', 'Thursday, December 17'],
    ['fr', 'Jeudi 17 décembre'],
  ])('heads a day in %s', (lang, want) => {
    expect(messageTimeFormats(lang).dayOf(new Date(2026, 11, 17, 9, 0).getTime())).toBe(want);
  });

  // The list, the messages, the notes and the update times write a time of
  // day the same way: the language's words on the system's clock.
  it.each([
    ['en', 'h23', '13:06', '09:05'],
    ['en', 'h12', '1:06 PM', '9:05 AM'],
    ['fr', 'h23', '13:06', '09:05'],
    ['fr', 'h12', '1:06 PM', '9:05 AM'],
  ] as const)('%s on a %s clock', (lang, cycle, afternoon, morning) => {
    const now = new Date(2026, 11, 15, 16, 30).getTime();
    const plain = (s: string) => s.replace(/\s/g, ' ');
    for (const [ms, want] of [
      [new Date(2026, 11, 15, 13, 6).getTime(), afternoon],
      [new Date(2026, 11, 15, 9, 5).getTime(), morning],
    ] as const) {
      expect(plain(messageTimeFormats(lang, cycle).timeOf(ms))).toBe(want);
      expect(plain(listDateText(ms, now, lang, makeFormatDate(lang, cycle), cycle))).toBe(want);
      expect(plain(formatUpdateTime(ms, lang, now, cycle))).toBe(want);
    }
  });

  // A date with its time, and the automatic install today and on another
  // day, take the same time of day as the messages.
  it.each([
    ['en', 'h12', '16 Dec 2026, 7:45 PM', 'It installs by itself at 11:58 PM.', 'It installs by itself on Thursday at 12:02 AM.'],
    ['en', 'h23', '16 Dec 2026, 19:45', 'It installs by itself at 23:58.', 'It installs by itself on Thursday at 00:02.'],
    ['fr', 'h12', '16 déc. 2026, 7:45 PM', "Elle s'installe d'elle-même à 11:58 PM.", "Elle s'installe d'elle-même jeudi à 12:02 AM."],
    ['fr', 'h23', '16 déc. 2026, 19:45', "Elle s'installe d'elle-même à 23:58.", "Elle s'installe d'elle-même jeudi à 00:02."],
  ] as const)('dates with a time in %s on a %s clock', (lang, cycle, dated, today, thursday) => {
    const plain = (s: string) => s.replace(/\s/g, ' ');
    const t = makeT(lang, { en: enTexts, fr: frTexts });
    const now = new Date(2026, 11, 15, 16, 30).getTime();
    expect(plain(makeFormatDate(lang, cycle)(new Date(2026, 11, 16, 19, 45)))).toBe(dated);
    expect(plain(autoInstallText(t, new Date(2026, 11, 15, 23, 58).getTime(), lang, now, cycle))).toBe(today);
    expect(plain(autoInstallText(t, new Date(2026, 11, 17, 0, 2).getTime(), lang, now, cycle))).toBe(thursday);
  });

  it('reads the clock from the locale', () => {
    expect([hourCycleOf('en-US'), hourCycleOf('en-GB'), hourCycleOf('fr-FR'), hourCycleOf('de')]).toEqual(['h12', 'h23', 'h23', 'h23']);
  });
});
