// Demo mode: when the page runs without the shell, every command is answered
// here from canned data held in page memory, with the native side's delays,
// errors and events. Query switches of the page URL choose the starting stage
// and the variants of the flows.

import { shellBridge } from './bridge';
import type { AuthState, DeviceStatus, OrgPolicies, SetupCheck, SignInStep, TotpSecret } from './types';
import { createDemoChat } from './demoChat';
import { createDemoAccount } from './demoAccount';
import { createDemoUpdate } from './demoUpdate';
import { createDemoCalls } from './demoCalls';

type Listener = (payload: unknown) => void;
type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown | Promise<unknown>;

export interface DemoSwitches {
  demo: string;
  policy: string;
  newkey: boolean;
  passwordless: boolean;
  temp: boolean;
  ring: boolean;
  nfc: boolean;
  keychange: boolean;
  platform: string;
  keystore: string;
  scene: string;
  stats: boolean;
  watermark: boolean;
  /** Messages of the extra channel "history" (none: no such channel). */
  history: number;
  /** A new conversation takes 1.5 s to be made, as on a busy server. */
  slowstart: boolean;
}

/** The longest history the `history` switch makes. */
export const DEMO_HISTORY_MAX = 20_000;

export function readSwitches(search: string): DemoSwitches {
  const q = new URLSearchParams(search);
  const flag = (name: string) => q.has(name);
  return {
    demo: q.get('demo') ?? 'welcome',
    policy: q.get('policy') ?? 'yubikey_only',
    newkey: flag('newkey'),
    passwordless: flag('passwordless'),
    temp: flag('temp'),
    ring: flag('ring'),
    nfc: flag('nfc'),
    keychange: flag('keychange'),
    platform: q.get('platform') ?? '',
    keystore: q.get('keystore') ?? '',
    scene: q.get('scene') ?? '',
    stats: flag('stats'),
    watermark: flag('watermark'),
    history: Math.min(DEMO_HISTORY_MAX, Math.max(0, Math.floor(Number(q.get('history')) || 0))),
    slowstart: flag('slowstart'),
  };
}

export const DEMO_ORG = 'Northwind';
export const DEMO_HOST = 'korvale.northwind.example';
export const DEMO_USERS = [
  { id: 'u-camille', username: 'camille.martin', display_name: 'Camille Martin', role: 'owner' },
  { id: 'u-hugo', username: 'hugo.bernard', display_name: 'Hugo Bernard', role: 'member' },
  { id: 'u-nina', username: 'nina.laurent', display_name: 'Nina Laurent', role: 'member' },
];
const ME = DEMO_USERS[0];
const DEMO_DEVICE = 'LAPTOP-CAMILLE';
const DEMO_CODE = '482913';
const DEMO_TOTP_SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
const DEMO_ISSUER = 'Korvale Northwind';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** The call that rings with the `ring` switch: the second user calls in the first conversation. */
export const DEMO_RING = {
  conversation: 'c1',
  from: DEMO_USERS[1].display_name,
  kind: 'direct',
  title: DEMO_USERS[1].display_name,
};

export interface DemoBackend {
  call(cmd: string, args?: Args): Promise<unknown>;
  emit(event: string, payload: unknown): void;
  listen(event: string, listener: Listener): () => void;
  /** Starts the timers that some switches ask for (the ring of `ring`, the key prompt of `nfc`), each once its event has a listener. */
  startTimers(): void;
  readonly switches: DemoSwitches;
}

export function createDemoBackend(search: string): DemoBackend {
  const sw = readSwitches(search);
  const totpMode = sw.policy === 'password_totp';
  const passwordless = sw.passwordless && !totpMode;

  const state = {
    stage: sw.demo,
    serverSetUp: false,
    temp: sw.temp,
    presence: '',
    avatarAt: null as string | null,
  };

  const listeners = new Map<string, Listener[]>();

  function emit(event: string, payload: unknown): void {
    // a session ended by hand (korDemoEmit) leaves the demo signed out
    if (event === 'signed-out') state.stage = 'signin';
    const list = listeners.get(event);
    if (!list) return;
    for (const l of [...list]) l(payload);
  }

  function listen(event: string, listener: Listener): () => void {
    const list = listeners.get(event) ?? [];
    list.push(listener);
    listeners.set(event, list);
    armTimer(event);
    return () => {
      const cur = listeners.get(event);
      if (!cur) return;
      const i = cur.indexOf(listener);
      if (i >= 0) cur.splice(i, 1);
    };
  }

  function deviceStatus(enrolled: boolean, status: string | null, connected: boolean): DeviceStatus {
    return {
      version: '0.2.0',
      platform: sw.platform || 'windows',
      enrolled,
      status,
      server_name: enrolled ? `Korvale — ${DEMO_ORG}` : null,
      server_host: enrolled ? DEMO_HOST : null,
      user: enrolled ? ME.username : null,
      device_name: enrolled ? DEMO_DEVICE : null,
      verification_code: status === 'pending' ? DEMO_CODE : null,
      key_protection: enrolled ? (sw.keystore === 'file' ? 'software' : 'tpm-attested') : null,
      key_storage: sw.keystore || (sw.platform === 'macos' ? 'secure-enclave' : 'ncrypt'),
      connected,
      signed_in: connected,
    };
  }

  const table: Record<string, Handler> = {
    app_info: () => {
      const s = state.stage;
      const enrolled = s !== 'welcome';
      const status = s === 'pending' ? 'pending' : s === 'welcome' ? null : 'active';
      return deviceStatus(enrolled, status, s === 'chat');
    },
    opened_link: () => null,
    // Like the native side, the link is read with its surrounding blanks trimmed.
    inspect_enrollment_link: (a) => ({
      valid: typeof a.link === 'string' && a.link.trim().startsWith('korvale://enroll/kve1.'),
      server_name: `Korvale — ${DEMO_ORG}`,
      user: ME.username,
      expired: false,
    }),
    setup_check: async (a): Promise<SetupCheck> => {
      await sleep(900);
      const typed = String(a.code ?? '');
      const code = typed.replace(/[^A-Za-z0-9]/g, '');
      if (code.length !== 12) throw 'invalid_code';
      if (/^aaaa/i.test(typed)) throw 'setup_code_mismatch';
      return {
        server_name: 'Korvale',
        rp_id: DEMO_HOST,
        version: '0.2.27',
        resuming: false,
        password_min: 14,
        auth_levels: ['yubikey_only', 'fido2_any', 'fido2_or_windows_hello', 'password_totp'],
      };
    },
    setup_owner: async () => {
      await sleep(700);
      state.serverSetUp = true;
      return 'korvale://enroll/kve1.demo';
    },
    enroll: async () => {
      // As the native side: only a Windows PC's key in its TPM is proved.
      const proves = (sw.platform || 'windows') === 'windows' && sw.keystore !== 'file';
      for (const step of ['tunnel', 'key', ...(proves ? ['attestation'] : []), 'certificate', 'done']) {
        emit('enroll-progress', step);
        await sleep(500);
      }
      state.stage = state.serverSetUp ? 'setup' : 'pending';
      return deviceStatus(true, state.stage === 'setup' ? 'active' : 'pending', false);
    },
    connect: () => {
      if (state.stage === 'pending') throw 'unreachable';
      return deviceStatus(true, 'active', false);
    },
    auth_state: (): AuthState => {
      const setup = state.stage === 'setup';
      return {
        username: ME.username,
        display_name: ME.display_name,
        has_password: !setup,
        key_count: setup ? 0 : 2,
        registration_open: setup || sw.newkey,
        rp_id: DEMO_HOST,
        allowed_authenticators: sw.policy,
        password_min: 14,
        min_keys: 2,
        has_totp: totpMode && !setup,
        password_must_change: state.temp,
        passwordless: passwordless && !setup && !state.temp,
      };
    },
    sign_in_quick: (): SignInStep => {
      if (!passwordless) throw 'password_required';
      return { step: 'key', needs_password: false, can_add_key: false, method: '' };
    },
    sign_in: (): SignInStep => {
      const setup = state.stage === 'setup';
      if (totpMode) {
        return { step: setup ? 'setup' : 'totp', needs_password: setup, can_add_key: false, method: 'totp' };
      }
      return { step: setup ? 'setup' : 'key', needs_password: setup, can_add_key: !setup && sw.newkey, method: 'key' };
    },
    totp_setup_begin: async (): Promise<TotpSecret> => {
      await sleep(400);
      const account = ME.username;
      const uri =
        `otpauth://totp/${encodeURIComponent(DEMO_ISSUER)}:${encodeURIComponent(account)}` +
        `?secret=${DEMO_TOTP_SECRET}&issuer=${encodeURIComponent(DEMO_ISSUER)}&algorithm=SHA1&digits=6&period=30`;
      return { secret: DEMO_TOTP_SECRET, uri, issuer: DEMO_ISSUER, account };
    },
    sign_in_totp: (a) => totpCode(a),
    // "999999" stands for a code typed once the setup had expired.
    totp_setup_finish: async (a) => {
      if (a.code === '999999') {
        await sleep(300);
        throw 'challenge_expired';
      }
      return totpCode(a);
    },
    add_key_here: () => undefined,
    use_security_key: async () => {
      await sleep(1500);
      state.stage = 'chat';
      return undefined;
    },
    first_setup: async () => {
      await sleep(1500);
      state.stage = 'chat';
      return undefined;
    },
    me: () => ({ user_id: ME.id }),
    org_policies: (): OrgPolicies => ({
      screen_capture_protection: true,
      idle_lock_minutes: 15,
      message_retention_days: 365,
      allow_ephemeral: true,
      watermark: sw.watermark,
      allow_external_clipboard: true,
    }),
    profile: () => ({ user_id: ME.id, display_name: ME.display_name, avatar_at: state.avatarAt, can_admin: true }),
    open_admin: async (a) => {
      await sleep(600);
      if (totpMode && (typeof a.code !== 'string' || a.code === '')) throw 'totp_required';
      return undefined;
    },
    change_password: async (a) => {
      // A temporary password is replaced without a fresh proof; any other change needs one.
      if (!state.temp) return account.change_password_checked(a);
      await sleep(400);
      state.temp = false;
      return undefined;
    },
    forget_device: () => {
      state.stage = 'welcome';
      state.serverSetUp = false;
      return undefined;
    },
    sign_out: () => {
      state.stage = 'signin';
      return undefined;
    },
  };

  const account = createDemoAccount(search, totpMode, {
    get: () => state.avatarAt,
    set: (at) => {
      state.avatarAt = at;
    },
  });
  Object.assign(table, createDemoChat(DEMO_USERS, emit, sw.keychange, sw.history, sw.slowstart), account, createDemoCalls(sw.platform, emit), createDemoUpdate());

  async function totpCode(a: Args) {
    await sleep(700);
    if (a.code === '000000') throw 'invalid_totp';
    state.stage = 'chat';
    return undefined;
  }

  async function call(cmd: string, args?: Args): Promise<unknown> {
    const handler = table[cmd];
    if (!handler) return undefined;
    return handler(args ?? {});
  }

  // The ring and the key prompt come 2 s after the page first listens for
  // them, not after this code loads: a slow first render must not miss them.
  const timed = new Map<string, () => void>();
  if (sw.ring) timed.set('incoming-call', () => emit('incoming-call', DEMO_RING));
  if (sw.nfc) timed.set('key-status', () => emit('key-status', 'insert'));
  let timersStarted = false;
  function armTimer(event: string): void {
    const fire = timed.get(event);
    if (!timersStarted || !fire || !listeners.get(event)?.length) return;
    timed.delete(event);
    setTimeout(fire, 2000);
  }
  function startTimers(): void {
    if (timersStarted) return;
    timersStarted = true;
    for (const event of [...timed.keys()]) armTimer(event);
  }

  return { call, emit, listen, startTimers, switches: sw };
}

const pageSearch = typeof window !== 'undefined' && window.location ? window.location.search : '';

/** The page's demo backend, built from the switches of the page URL. */
export const demoBackend: DemoBackend = createDemoBackend(pageSearch);

/**
 * Outside the shell: defines `korDemoEmit`, with which a demonstrator fires any
 * event by hand, and starts the switches' timers. Inside the shell it does
 * nothing and answers false.
 */
export function startDemoMode(backend: DemoBackend = demoBackend): boolean {
  if (shellBridge() || typeof window === 'undefined') return false;
  window.korDemoEmit = (event: string, payload?: unknown) => backend.emit(event, payload);
  backend.startTimers();
  return true;
}
