// A stand-in for the native shell's bridge (window.__KOR__), installed before
// the page's scripts run: it answers the commands of a signed-in session from
// generated data, so the page runs its real bridge path instead of demo mode.
// `send_message` answers after `sendMs`, `messages` after `messagesMs`; in the
// page, `__fakeArrive(conv, body or bodies)` stores messages from another
// member and sends "messenger-changed" and "incoming", as the native side does
// when the change feed brings them; a body may be {body, kind, from} for a
// message of another kind (a note, "system") or from another member (a name). "Quiet room" is a channel
// without messages.
// With `outage`, the server cannot be reached at first: the lists, the
// profile and the pictures are refused with "not_connected" until
// `__fakeConnection('online')`, which sends "connection" as the native side
// does (`__fakeConnection('offline')` loses it again); `__fakeStore(conv,
// body)` stores a message without telling the page, and `__fakeEmit(event)`
// sends an event as the native side does.
// With `held`, Ana's tablet is a device the user has not accepted, in every
// conversation: `member_devices`, `accept_key_change` and
// `remove_held_device` answer as the native side does (an accept takes the
// device in every conversation it is in, but leaves the other conversation's
// key_change mark as it was), and `__fakeSettled` lists their arguments.

/** A signed-in session with a short conversation and one of `count` messages. */
export function bigHistory(count, { sendMs = 0, messagesMs = 0, outage = false, held = false } = {}) {
  return { count, sendMs, messagesMs, outage, held };
}

export async function installFakeShell(page, { count, sendMs = 0, messagesMs = 0, outage = false, held = false }) {
  await page.addInitScript(([total, sendDelay, readDelay, startOffline, withHeld]) => {
    const me = 'u-me';
    const start = Date.UTC(2026, 0, 5, 8, 0, 0);
    const people = [
      { id: 'u-me', name: 'Camille Martin' },
      { id: 'u-ana', name: 'Ana Silva' },
      { id: 'u-ben', name: 'Ben Okoro' },
    ];
    const member = (p) => ({ user_id: p.id, username: p.id, display_name: p.name, role: 'member', read_seq: total, avatar_at: null });
    const words = 'plan review budget launch notes draft figures team meeting sprint release tunnel'.split(' ');
    const big = [];
    for (let i = 1; i <= total; i++) {
      const sender = people[(i * 7) % 3];
      const body =
        i === 42
          ? 'The needle is in this message.'
          : `${words[i % words.length]} ${words[(i * 5) % words.length]} — message ${i}` + (i % 9 === 0 ? '\nwith a second line' : '');
      big.push({
        id: `m${i}`,
        seq: i,
        sender_user: sender.id,
        sender_name: sender.name,
        body,
        sent_at: start + i * 97_000,
        mine: sender.id === me,
        kind: 'text',
        verified: true,
        edited: i % 50 === 0,
        deleted: false,
        ...(i % 25 === 0 ? { reactions: [{ emoji: '👍', users: ['u-ana'] }] } : {}),
      });
    }
    const small = [{ ...big[0], id: 's1', seq: 1, body: 'Hello' }];
    const conv = (id, title, list) => ({
      id,
      kind: 'channel',
      title,
      topic: '',
      members: people.map(member),
      last_message: list[list.length - 1] ?? null,
      unread: 0,
      ready: true,
      call: null,
    });
    const answers = {
      app_info: {
        version: '0.2.0', platform: 'macos', enrolled: true, status: 'active', server_name: 'Korvale — Test',
        server_host: 'test.example', user: 'camille', device_name: 'TEST', verification_code: null,
        key_protection: 'secure-enclave', connected: true, signed_in: true,
      },
      get_prefs: {},
      auth_state: { password_must_change: false },
      conversations: [conv('small', 'Short chat', small), conv('big', 'Long history', big), conv('quiet', 'Quiet room', [])],
      profile: { user_id: me, display_name: 'Camille Martin', avatar_at: startOffline ? '1' : null, can_admin: false },
      // a 1×1 PNG
      avatar: [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0, 144,
        119, 83, 222, 0, 0, 0, 12, 73, 68, 65, 84, 120, 156, 99, 144, 207, 127, 13, 0, 2, 42, 1, 122, 120, 146, 203, 130, 0,
        0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130],
      org_policies: { screen_capture_protection: false, idle_lock_minutes: 0, message_retention_days: 0, allow_ephemeral: false, watermark: false, allow_external_clipboard: true },
      file_policy: { max_upload_mb: 512, allow_downloads: true },
      presence: { users: {}, mine: '', in_call: false },
      mark_read: false,
    };
    // The groups' devices: this one, Ana's (named by a voucher) and Ben's accepted, and with
    // `withHeld` Ana's tablet, never accepted, in every conversation.
    const device = (p, id, state, fingerprint) => ({
      user_id: p.id, display_name: p.name, device_id: id, identity: `${p.id}:${id}`, fingerprint, state,
      since: state === 'new_device' ? start : null,
    });
    const tablet = device(people[1], 'tablet', 'new_device', '90817 26354 11223 34455 66778 89900');
    const groups = {};
    for (const id of ['small', 'big', 'quiet']) {
      groups[id] = [
        device(people[0], 'desk', 'this_device', '10101 20202 30303 40404 50505 60606'),
        { ...device(people[1], 'laptop', 'accepted', '11111 22222 33333 44444 55555 66666'), name: 'work laptop' },
        device(people[2], 'phone', 'accepted', '12121 23232 34343 45454 56565 67676'),
      ];
      if (withHeld) groups[id].push({ ...tablet });
    }
    for (const c of answers.conversations) c.key_change = withHeld;
    const heldIn = (id) => groups[id].some((d) => d.state === 'new_device');
    window.__fakeSettled = [];
    const note = (conv, body) => {
      const m = store(conv, people[1], body);
      Object.assign(m, { kind: 'system', id: `system-${m.seq}-${body}`, mine: false });
    };
    const settle = (cmd, args) => {
      window.__fakeSettled.push({ cmd, ...args });
      const list = groups[args.conversation] ?? [];
      const d = list.find((x) => x.identity === args.device && x.state === 'new_device');
      if (!d) return Promise.reject('nothing to change');
      if (args.fingerprint !== d.fingerprint) return Promise.reject("the device's key changed since it was shown");
      if (cmd === 'remove_held_device') Object.assign(d, { state: 'removed', since: Date.now() });
      // One accept takes the device wherever it is.
      else for (const g of Object.values(groups)) for (const x of g) if (x.identity === d.identity) x.state = 'accepted';
      answers.conversations.find((c) => c.id === args.conversation).key_change = heldIn(args.conversation);
      note(args.conversation, cmd === 'remove_held_device' ? 'device_removed' : 'key_accepted');
      setTimeout(() => emit('messenger-changed'), 0);
      return Promise.resolve(null);
    };
    let handles = 0;
    const callbacks = new Map();
    const listeners = new Map();
    const listenerIds = new Map();
    const lists = { big, small, quiet: [] };
    const summaries = () => answers.conversations.map((c) => ({ ...c, last_message: lists[c.id].at(-1) ?? null }));
    let next = total + 1;
    const store = (conv, sender, body, kind = 'text') => {
      const m = { ...big[0], id: `n${next}`, seq: next, sender_user: sender.id, sender_name: sender.name, body, kind, sent_at: Date.now(), mine: sender.id === me, edited: false };
      next++;
      lists[conv].push(m);
      return m;
    };
    const emit = (event, payload = null) => {
      for (const [handler, name] of listeners) if (name === event) callbacks.get(handler)?.({ event, payload });
    };
    window.__fakeArrive = (conv, bodies) => {
      const stored = [].concat(bodies).map((b) =>
        typeof b === 'string'
          ? store(conv, people[1], b)
          : store(conv, people.find((p) => p.name === b.from) ?? people[1], b.body, b.kind),
      );
      emit('messenger-changed');
      // as the native side's event pump: the new messages of one sync pass
      const c = answers.conversations.find((x) => x.id === conv);
      emit('incoming', stored.map((m) => ({
        conversation: conv, kind: c.kind, name: c.title, sender_name: m.sender_name, body: m.body, file_name: null, message_kind: m.kind,
      })));
    };
    let online = !startOffline;
    const needServer = new Set(['conversations', 'messages', 'profile', 'avatar', 'org_policies', 'file_policy']);
    window.__fakeConnection = (state) => {
      online = state === 'online';
      emit('connection', state);
    };
    window.__fakeStore = (conv, body) => void store(conv, people[1], body);
    window.__fakeEmit = emit;
    window.__KOR__ = {
      invoke(cmd, args) {
        if (!online && needServer.has(cmd)) return Promise.reject('not_connected');
        if (cmd === 'messages') {
          // as the native side: all of them, or with `limit` the newest up to that many
          const all = lists[args.conversation] ?? [];
          const held = typeof args.limit === 'number' ? all.slice(Math.max(0, all.length - args.limit)) : all;
          const list = held.map((m) => ({ ...m }));
          return readDelay > 0 ? new Promise((resolve) => setTimeout(() => resolve(list), readDelay)) : Promise.resolve(list);
        }
        if (cmd === 'conversations') return Promise.resolve(summaries());
        if (cmd === 'member_devices') return Promise.resolve((groups[args.conversation] ?? []).map((d) => ({ ...d })));
        if (cmd === 'accept_key_change' || cmd === 'remove_held_device') return settle(cmd, args);
        if (cmd === 'send_message') {
          if (heldIn(args.conversation)) return Promise.reject('key_change_pending');
          return new Promise((resolve) =>
            setTimeout(() => {
              resolve({ ...store(args.conversation, people[0], String(args.body)) });
              setTimeout(() => emit('messenger-changed'), 0);
            }, sendDelay),
          );
        }
        if (cmd === 'search_messages') {
          const q = String(args.query).toLowerCase();
          return Promise.resolve(
            big.filter((m) => m.body.toLowerCase().includes(q)).map((m) => ({ conversation: 'big', conversation_title: 'Long history', kind: 'channel', message: m })),
          );
        }
        if (cmd === 'shell:event.listen') {
          listeners.set(args.handler, args.event);
          const id = ++handles;
          listenerIds.set(id, args.handler);
          return Promise.resolve(id);
        }
        if (cmd === 'shell:event.unlisten') {
          listeners.delete(listenerIds.get(args.eventId));
          return Promise.resolve(null);
        }
        return Promise.resolve(Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null);
      },
      registerReceiver(callback) {
        const handle = ++handles;
        callbacks.set(handle, callback);
        return handle;
      },
    };
  }, [count, sendMs, messagesMs, outage, held]);
}

/**
 * Two direct conversations with Ana Silva besides the others, the older one
 * with the date it started, as the native side lists a pair that has two.
 * Called after `installFakeShell`: wraps its bridge.
 */
export async function addDirectTwice(page) {
  await page.addInitScript(() => {
    const bridge = window.__KOR__;
    const start = Date.UTC(2026, 0, 5, 8, 0, 0);
    const member = (id, name) => ({ user_id: id, username: id, display_name: name, role: 'member', read_seq: 1, avatar_at: null });
    const said = (id, body, at) => ({
      id, seq: 1, sender_user: 'u-ana', sender_name: 'Ana Silva', body, sent_at: at, mine: false, kind: 'text', verified: true,
      edited: false, deleted: false,
    });
    const lists = {
      'ana-old': [said('o1', 'Written in the older one', start)],
      'ana-new': [said('w1', 'Written in the newer one', start + 30 * 86_400_000)],
    };
    const direct = (id, since) => ({
      id, kind: 'direct', title: 'Ana Silva', topic: '', members: [member('u-me', 'Camille Martin'), member('u-ana', 'Ana Silva')],
      last_message: lists[id].at(-1), unread: 0, ready: true, call: null, ...(since === undefined ? {} : { since }),
    });
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (cmd, args) => {
      if (cmd === 'conversations') return invoke(cmd, args).then((list) => [...list, direct('ana-old', start), direct('ana-new')]);
      if (cmd === 'messages' && lists[args.conversation]) return Promise.resolve(lists[args.conversation].map((m) => ({ ...m })));
      return invoke(cmd, args);
    };
  });
}

/**
 * A direct conversation with Ben Okoro that the server listed as left while
 * the user did not leave it: kept with its messages and notes (who removed
 * which device, the first contact with its fingerprint, a member list the
 * device refused), read-only; `leave_conversation` removes it, as the native
 * side does, and `__fakeLeft` lists the conversations it was asked for.
 * Called after `installFakeShell`: wraps its bridge.
 */
export async function addConversationNoLongerIn(page) {
  await page.addInitScript(() => {
    const bridge = window.__KOR__;
    const start = Date.UTC(2026, 0, 6, 9, 0, 0);
    const member = (id, name) => ({ user_id: id, username: id, display_name: name, role: 'member', read_seq: 4, avatar_at: null });
    const message = (id, seq, fields) => ({
      id, seq, sender_user: 'u-ben', sender_name: 'Ben Okoro', body: '', sent_at: start + seq * 60_000, mine: false, kind: 'text',
      verified: true, edited: false, deleted: false, ...fields,
    });
    const list = [
      message('b1', 1, { body: 'Kept after the server said otherwise' }),
      message('system-2-first_contact-u-ben:phone', 2, {
        kind: 'system', body: 'first_contact', device_name: 'Your new device', fingerprint: '12121 23232 34343 45454 56565 67676',
      }),
      message('system-3-device_removed_by-u-ben:tablet', 3, {
        kind: 'system', body: 'device_removed_by', sender_user: 'u-ana', sender_name: 'Ana Silva', subject_name: 'Ben Okoro',
        device_name: 'tablet',
      }),
      message('system-4-pair_change_refused-0011223344556677', 4, { kind: 'system', body: 'pair_change_refused' }),
    ];
    const gone = {
      id: 'ben-gone', kind: 'direct', title: 'Ben Okoro', topic: '', members: [member('u-me', 'Camille Martin'), member('u-ben', 'Ben Okoro')],
      last_message: list[0], unread: 0, ready: true, call: null, not_a_member: true,
    };
    let removed = false;
    window.__fakeLeft = [];
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (cmd, args) => {
      if (cmd === 'conversations') return invoke(cmd, args).then((all) => (removed ? all : [...all, gone]));
      if (cmd === 'messages' && args.conversation === gone.id) return Promise.resolve(list.map((m) => ({ ...m })));
      if (cmd === 'leave_conversation') {
        window.__fakeLeft.push(args.conversation);
        if (args.conversation === gone.id) removed = true;
        // as the native side: the sync pass after the removal tells the page
        setTimeout(() => window.__fakeEmit('messenger-changed'), 0);
        return Promise.resolve(null);
      }
      return invoke(cmd, args);
    };
  });
}
