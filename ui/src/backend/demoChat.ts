// Demo mode, messaging part: three conversations with texts, calls, files,
// reactions and a running call, the directory, presence, and the pictures
// (chart preview and avatars) drawn on canvases.

import type {
  ChatMessage,
  ConversationSummary,
  DirectoryEntry,
  FileRef,
  Member,
  MemberDevice,
  Presence,
  StagedFile,
} from './types';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown | Promise<unknown>;

interface DemoUser {
  id: string;
  username: string;
  display_name: string;
  role: string;
}

const FURTHER_USERS = [
  { id: 'u-lea', username: 'lea.moreau', display_name: 'Léa Moreau', department: 'Finance', job_title: 'Controller' },
  { id: 'u-marc', username: 'marc.petit', display_name: 'Marc Petit', department: '', job_title: '' },
  { id: 'u-sofia', username: 'sofia.roux', display_name: 'Sofia Roux', department: '', job_title: '' },
];
const PICKED_PDF = { name: 'Budget-2026-draft.pdf', size: 412_877, mime: 'application/pdf' };
const SAVED_PATH = '/home/camille/Downloads/Atlas-report-v3.pdf';
const MINUTE = 60_000;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Six groups of five digits made from a text, for the demo's device fingerprints. */
export function demoFingerprint(seed: string): string {
  let h = 2166136261;
  const groups: string[] = [];
  for (let g = 0; g < 6; g++) {
    for (const ch of `${seed}/${g}`) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
    groups.push(String(h % 100000).padStart(5, '0'));
  }
  return groups.join(' ');
}

/** Draws a picture on a canvas and answers its PNG bytes (fails where the page has no canvas). */
async function pngOf(width: number, height: number, draw: (g: CanvasRenderingContext2D) => void): Promise<Uint8Array> {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  if (!g) throw 'no_preview';
  draw(g);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw 'no_preview';
  return new Uint8Array(await blob.arrayBuffer());
}

/** The `messages` command's answer: all of them, or with `limit` the newest up to that many. */
export function messagePage(list: ChatMessage[], a: Args): ChatMessage[] {
  return typeof a.limit === 'number' ? list.slice(Math.max(0, list.length - a.limit)) : list;
}

function drawChart(g: CanvasRenderingContext2D): void {
  g.fillStyle = '#11151b';
  g.fillRect(0, 0, 640, 360);
  g.font = '600 22px Inter, sans-serif';
  g.fillStyle = '#8fa3bf';
  g.fillText('Atlas — weekly active teams', 32, 48);
  [120, 180, 150, 240, 290, 260, 330].forEach((v, i) => {
    const h = 0.8 * v;
    g.fillStyle = i === 6 ? '#2f7bff' : '#2a3a55';
    g.fillRect(48 + 80 * i, 320 - h, 48, h);
  });
}

const AVATAR_PALETTES: Record<string, [string, string, string]> = {
  'u-hugo': ['#2f6f8f', '#e0b48f', '#1d2b3a'],
  'u-nina': ['#c7783a', '#f1c9a5', '#2c4a3e'],
};

function drawAvatar(user: string) {
  return (g: CanvasRenderingContext2D) => {
    const [bg, face, body] = AVATAR_PALETTES[user] ?? ['#3c6e57', '#d9a77f', '#23313f'];
    const grad = g.createLinearGradient(0, 0, 256, 256);
    grad.addColorStop(0, bg);
    grad.addColorStop(1, '#11151b');
    g.fillStyle = grad;
    g.fillRect(0, 0, 256, 256);
    g.fillStyle = body;
    g.beginPath();
    g.ellipse(128, 262, 100, 78, 0, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = face;
    g.beginPath();
    g.arc(128, 112, 52, 0, Math.PI * 2);
    g.fill();
  };
}

const HISTORY_WORDS = 'plan review budget launch notes draft figures team meeting sprint release tunnel'.split(' ');
const HISTORY_STEP_MS = 97_000;

export function createDemoChat(
  users: DemoUser[],
  emit: (event: string, payload: unknown) => void,
  keyChange = false,
  historyLength = 0,
  slowStart = false,
): Record<string, Handler> {
  const [me, second, third] = users;
  const loadTime = Date.now();
  let counter = 100;
  let ownStatus = '';
  const avatarAt: Record<string, string> = {
    [second.id]: new Date(loadTime - 40 * 86_400_000).toISOString(),
    [third.id]: new Date(loadTime - 12 * 86_400_000).toISOString(),
  };

  const member = (u: DemoUser, readSeq: number): Member => ({
    user_id: u.id,
    username: u.username,
    display_name: u.display_name,
    role: u.role,
    read_seq: readSeq,
    avatar_at: avatarAt[u.id] ?? null,
  });

  function message(
    sender: DemoUser,
    body: string,
    minutesAgo: number,
    extra: Partial<ChatMessage> & { fileOf?: Omit<FileRef, 'id' | 'key' | 'sha256'> } = {},
  ): ChatMessage {
    counter++;
    const { fileOf, ...rest } = extra;
    const m: ChatMessage = {
      id: `m${counter}`,
      seq: counter,
      sender_user: sender.id,
      sender_name: sender.display_name,
      body,
      sent_at: loadTime - minutesAgo * MINUTE,
      mine: sender.id === me.id,
      kind: fileOf ? 'file' : 'text',
      verified: true,
      edited: false,
      deleted: false,
      ...rest,
    };
    if (fileOf) m.file = { id: `f${counter}`, key: '', sha256: '', ...fileOf };
    return m;
  }

  const call = (sender: DemoUser, minutesAgo: number, answered: boolean, duration: number) =>
    message(sender, '', minutesAgo, {
      kind: 'call',
      call: { call_id: `call-${counter + 1}`, answered, declined: false, duration },
    });

  const messages: Record<string, ChatMessage[]> = {
    c1: [
      message(second, 'Morning! Did you get a chance to read the Atlas report?', 180, {
        reactions: [{ emoji: '👍', users: [me.id] }],
      }),
      message(me, 'Yes — the budget section needs another pass. I will send my notes this afternoon.', 176, {
        edited: true,
        reactions: [{ emoji: '❤️', users: [second.id] }],
      }),
      call(second, 150, true, 754),
      message(second, 'Here is the latest version, with the review comments.', 60, {
        fileOf: { name: 'Atlas-report-v3.pdf', size: 2_841_102, mime: 'application/pdf' },
      }),
      message(me, 'Thanks, reading it now.', 55),
      call(second, 30, false, 0),
      message(second, '', 12, { fileOf: { name: 'weekly-teams.png', size: 184_330, mime: 'image/png' } }),
      message(second, 'The chart from the review: the last bar is this week.', 11),
    ],
    c2: [
      message(third, 'Reminder: the launch review is at 3 pm, agenda in the topic.', 300),
      message(second, 'I am in the call, join when you can.', 40),
      message(third, 'Joining now — screen sharing the timeline.', 5),
    ],
    c3: [
      message(third, 'Could you approve the enrollment of my new laptop?', 90),
      message(third, 'Sent from the train, this one disappears.', 20, { expires_at: loadTime + 3 * 60 * MINUTE }),
    ],
  };
  // The key-change switch: Nina's device shows up under a new key, and what
  // it sends is unverified until the change is accepted.
  const system = (subject: DemoUser, body: string, minutesAgo: number) =>
    message(subject, body, minutesAgo, { kind: 'system', mine: false });
  if (keyChange) {
    messages.c3.splice(1, 0, system(third, 'key_changed', 25));
    messages.c3[2].verified = false;
    messages.c3.push(system(third, 'device_added', 10));
  }

  // The devices of each conversation's group: this computer, and one
  // accepted device per other member; with the key-change switch, Nina's
  // phone under a new key and a laptop of hers never seen, both held.
  const device = (u: DemoUser, name: string, state: string, minutesAgo: number | null): MemberDevice => ({
    user_id: u.id,
    display_name: u.display_name,
    device_id: name,
    identity: `${u.id}:${name}`,
    fingerprint: demoFingerprint(`${u.id}:${name}:${state === 'key_changed' ? 2 : 1}`),
    state,
    since: minutesAgo === null ? null : loadTime - minutesAgo * MINUTE,
  });
  const devicesOf = (c: { members: Member[] }): MemberDevice[] =>
    c.members.map((m) => {
      const u = users.find((x) => x.id === m.user_id) ?? me;
      return u.id === me.id ? device(u, 'camille-laptop', 'this_device', null) : device(u, 'phone', 'accepted', null);
    });
  const groupDevices: Record<string, MemberDevice[]> = {};

  // The `history` switch: a channel with a long generated history.
  if (historyLength > 0) {
    const people = [me, second, third];
    const list: ChatMessage[] = [];
    for (let i = 1; i <= historyLength; i++) {
      const w = (k: number) => HISTORY_WORDS[k % HISTORY_WORDS.length];
      const body = `${w(i)} ${w(i * 5)} — message ${i}` + (i % 9 === 0 ? '\nwith a second line' : '');
      const m = message(people[(i * 7) % 3], body, ((historyLength - i) * HISTORY_STEP_MS) / MINUTE + 1);
      if (i % 25 === 0) m.reactions = [{ emoji: '👍', users: [second.id] }];
      list.push(m);
    }
    messages.history = list;
  }

  const conversations: Omit<ConversationSummary, 'last_message'>[] = [
    {
      id: 'c1',
      kind: 'direct',
      title: second.display_name,
      topic: '',
      members: [member(me, 108), member(second, 105)],
      unread: 0,
      ready: true,
      call: null,
    },
    {
      id: 'c2',
      kind: 'channel',
      title: 'atlas-launch',
      topic: 'Launch of Atlas, weekly review',
      members: [member(me, 109), member(second, 111), member(third, 111)],
      unread: 2,
      ready: true,
      call: {
        id: 'call-atlas',
        kind: 'channel',
        started_by: second.id,
        answered: true,
        participants: [
          { id: 'p-hugo', user: second.id },
          { id: 'p-nina', user: third.id },
          { id: 'p-camille', user: me.id },
        ],
      },
    },
    {
      id: 'c3',
      kind: 'direct',
      title: third.display_name,
      topic: '',
      members: [member(me, 112), member(third, 113)],
      unread: 1,
      ready: true,
      call: null,
      key_change: keyChange,
    },
  ];
  if (historyLength > 0) {
    conversations.push({
      id: 'history',
      kind: 'channel',
      title: 'history',
      topic: '',
      members: [member(me, counter), member(second, counter), member(third, counter)],
      unread: 0,
      ready: true,
      call: null,
    });
  }

  for (const c of conversations) groupDevices[c.id] = devicesOf(c);
  if (keyChange) {
    groupDevices.c3 = [
      device(me, 'camille-laptop', 'this_device', null),
      device(third, 'phone', 'key_changed', 25),
      device(third, 'laptop', 'new_device', 10),
    ];
  }
  const held = (id: string) => (groupDevices[id] ?? []).some((d) => d.state === 'key_changed' || d.state === 'new_device');

  const find = (a: Args): ChatMessage | undefined =>
    (messages[String(a.conversation)] ?? []).find((m) => m.id === a.message);

  const changed = () => emit('messenger-changed', null);

  function append(conversation: string, m: ChatMessage): ChatMessage {
    (messages[conversation] ??= []).push(m);
    return { ...m };
  }

  const expiresAt = (a: Args) =>
    typeof a.expiresIn === 'number' && a.expiresIn > 0 ? { expires_at: Date.now() + a.expiresIn * 1000 } : {};

  return {
    conversations: () =>
      conversations.map((c) => {
        const list = messages[c.id] ?? [];
        return { ...c, last_message: list.length ? { ...list[list.length - 1] } : null };
      }),
    messages: (a) => messagePage(messages[String(a.conversation)] ?? [], a).map((m) => ({ ...m })),
    send_message: (a) => {
      if (conversations.find((c) => c.id === a.conversation)?.key_change) throw 'key_change_pending';
      const sent = append(String(a.conversation), message(me, String(a.body ?? '').trim(), 0, expiresAt(a)));
      // the own message comes back through the server's change feed
      setTimeout(changed, 0);
      return sent;
    },
    accept_key_change: (a) => {
      const c = conversations.find((x) => x.id === a.conversation);
      const d = c && (groupDevices[c.id] ?? []).find((x) => x.identity === a.device);
      if (!c || !d || (d.state !== 'key_changed' && d.state !== 'new_device')) throw 'nothing to change';
      if (a.fingerprint && a.fingerprint !== d.fingerprint) throw "the device's key changed since it was shown";
      d.state = 'accepted';
      d.since = null;
      c.key_change = held(c.id);
      append(c.id, system(users.find((u) => u.id === d.user_id) ?? third, 'key_accepted', 0));
      changed();
      return null;
    },
    remove_held_device: (a) => {
      const c = conversations.find((x) => x.id === a.conversation);
      const list = c ? groupDevices[c.id] ?? [] : [];
      const d = list.find((x) => x.identity === a.device);
      if (!c || !d || (d.state !== 'key_changed' && d.state !== 'new_device')) throw 'nothing to change';
      if (a.fingerprint !== d.fingerprint) throw "the device's key changed since it was shown";
      // Listed as removed, until taken back.
      d.state = 'removed';
      d.since = Date.now();
      c.key_change = held(c.id);
      append(c.id, system(users.find((u) => u.id === d.user_id) ?? third, 'device_removed', 0));
      changed();
      return null;
    },
    take_back_device: (a) => {
      let found = false;
      for (const list of Object.values(groupDevices)) {
        const at = list.findIndex((x) => x.identity === a.device && x.state === 'removed');
        if (at >= 0) {
          list.splice(at, 1);
          found = true;
        }
      }
      if (!found) throw 'nothing to change';
      changed();
      return null;
    },
    member_devices: (a) => (groupDevices[String(a.conversation)] ?? []).map((d) => ({ ...d })),
    file_policy: () => ({ max_upload_mb: 512, allow_downloads: true }),
    pick_files: (): StagedFile[] => [{ id: `s${++counter}`, ...PICKED_PDF }],
    stage_clipboard: (a): StagedFile => ({
      id: `s${++counter}`,
      name: String(a.name ?? ''),
      size: Number(a.size) || 0,
      mime: String(a.mime ?? ''),
    }),
    send_file: async (a) => {
      for (let done = 1; done <= 4; done++) {
        await sleep(250);
        emit('transfer', { id: a.id, done, total: 4 });
      }
      return append(
        String(a.conversation),
        message(me, String(a.caption ?? '').trim(), 0, { fileOf: { ...PICKED_PDF }, ...expiresAt(a) }),
      );
    },
    file_preview: () => pngOf(640, 360, drawChart),
    react: (a) => {
      const m = find(a);
      if (!m) throw 'not_found';
      const emoji = String(a.emoji);
      const list = (m.reactions ??= []);
      let r = list.find((x) => x.emoji === emoji);
      if (a.on === true) {
        if (!r) list.push((r = { emoji, users: [] }));
        if (!r.users.includes(me.id)) r.users.push(me.id);
      } else if (r) {
        r.users = r.users.filter((u) => u !== me.id);
      }
      m.reactions = list.filter((x) => x.users.length > 0);
      if (m.reactions.length === 0) delete m.reactions;
      changed();
      return null;
    },
    edit_message: (a) => {
      const m = find(a);
      if (!m) throw 'not_found';
      m.body = String(a.body ?? '');
      m.edited = true;
      changed();
      return null;
    },
    delete_message: (a) => {
      const m = find(a);
      if (!m) throw 'not_found';
      m.body = '';
      m.deleted = true;
      delete m.file;
      changed();
      return null;
    },
    search_messages: (a) => {
      const q = String(a.query ?? '').toLowerCase();
      return conversations.flatMap((c) =>
        (messages[c.id] ?? [])
          .filter((m) => m.body.toLowerCase().includes(q))
          .map((m) => ({ conversation: c.id, conversation_title: c.title, kind: c.kind, message: { ...m } })),
      );
    },
    mark_read: () => false,
    notify: () => undefined,
    avatar: (a) => pngOf(256, 256, drawAvatar(String(a.user))),
    save_file: async () => {
      await sleep(600);
      return SAVED_PATH;
    },
    presence: (): Presence => ({
      users: {
        [second.id]: 'available',
        [third.id]: 'in_call',
        [FURTHER_USERS[0].id]: 'away',
        [FURTHER_USERS[1].id]: 'dnd',
        [FURTHER_USERS[2].id]: 'offline',
      },
      mine: ownStatus,
      in_call: false,
    }),
    set_presence: (a) => {
      ownStatus = String(a.status ?? '');
      return null;
    },
    directory: (): DirectoryEntry[] => [
      {
        id: second.id,
        username: second.username,
        display_name: second.display_name,
        department: 'Product',
        job_title: 'Product manager',
        avatar_at: avatarAt[second.id],
      },
      {
        id: third.id,
        username: third.username,
        display_name: third.display_name,
        department: 'Engineering',
        job_title: '',
        avatar_at: avatarAt[third.id],
      },
      { ...FURTHER_USERS[0], avatar_at: null },
    ],
    create_conversation: async () => {
      if (slowStart) await new Promise((r) => setTimeout(r, 1500));
      return 'c2';
    },
  };
}
