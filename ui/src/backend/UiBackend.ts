// The one object through which the screens reach the native side. Inside the
// shell every method invokes its command through the bridge; in an ordinary
// browser the demo backend answers the same command names and arguments.

import { EVENT_EMIT, EVENT_LISTEN, EVENT_UNLISTEN, shellBridge } from './bridge';
import type { DemoBackend } from './demo';
import { DEFAULT_PREFS, PREFS_STORAGE_KEY, withDefaults, type Prefs } from '../app/prefs';
import type {
  AuthState,
  CallJoin,
  CallKey,
  ChatMessage,
  ConversationSummary,
  DeviceStatus,
  DirectoryEntry,
  EnrollmentLinkInfo,
  FilePolicy,
  HistoryStatus,
  IceServer,
  MemberDevice,
  OrgPolicies,
  Owner,
  Presence,
  Profile,
  SearchHit,
  SetupCheck,
  SignInStep,
  StagedFile,
  TotpSecret,
  Unlisten,
  UpdateStatus,
} from './types';

type Args = Record<string, unknown>;

// The demo backend answers only outside the shell: its code and canned data
// load the first time a command needs them, never inside the shell.
let demo: DemoBackend | null = null;
let demoLoading: Promise<DemoBackend> | null = null;

/** The demo backend, loaded on first use. */
export function loadDemoBackend(): Promise<DemoBackend> {
  demoLoading ??= import('./demo').then((m) => (demo = m.demoBackend));
  return demoLoading;
}

function demoCall(cmd: string, args?: Args): Promise<unknown> {
  if (demo) return demo.call(cmd, args);
  return loadDemoBackend().then((d) => d.call(cmd, args));
}

function demoListen(event: string, handler: (p: unknown) => void): Unlisten {
  if (demo) return demo.listen(event, handler);
  let unlisten: Unlisten | null = null;
  let ended = false;
  loadDemoBackend().then((d) => {
    if (!ended) unlisten = d.listen(event, handler);
  });
  return () => {
    ended = true;
    unlisten?.();
  };
}

/** Invokes a command with an argument object (or none). */
export function invokeCommand<T>(cmd: string, args?: Args): Promise<T> {
  const bridge = shellBridge();
  if (bridge) {
    return (args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args)) as Promise<T>;
  }
  return demoCall(cmd, args) as Promise<T>;
}

/** Invokes a command and swallows its failure. */
function invokeQuietly(cmd: string, args?: Args): Promise<void> {
  return invokeCommand(cmd, args).then(
    () => undefined,
    () => undefined,
  );
}

/**
 * Percent-encodes a name as a URI component: letters, digits and - _ . ! ~ * ' ( )
 * stay, every other character goes as its UTF-8 bytes in upper-case "%XX" form.
 */
export function encodeXName(name: string): string {
  try {
    return encodeURIComponent(name);
  } catch {
    // a lone surrogate has no UTF-8 form: send the replacement character instead
    return encodeURIComponent(name.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD'));
  }
}

async function readBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

/** Turns a command rejection into the UI error string. */
export function errorString(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return 'internal';
}

function readStoredPrefs(): Prefs {
  try {
    const text = globalThis.localStorage?.getItem(PREFS_STORAGE_KEY);
    if (!text) return { ...DEFAULT_PREFS };
    return withDefaults(JSON.parse(text));
  } catch {
    return { ...DEFAULT_PREFS };
  }
}

function writeStoredPrefs(prefs: Prefs): void {
  try {
    globalThis.localStorage?.setItem(PREFS_STORAGE_KEY, JSON.stringify(prefs));
  } catch {
    // storage full or refused: the page keeps its values
  }
}

function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  const bridge = shellBridge();
  if (!bridge) return demoListen(event, handler as (p: unknown) => void);

  let ended = false;
  let eventId: number | undefined;
  const sendUnlisten = () => {
    bridge.invoke(EVENT_UNLISTEN, { event, eventId }).catch(() => undefined);
  };
  const callback = bridge.registerReceiver((message: unknown) => {
    if (ended) return;
    const payload = message && typeof message === 'object' ? (message as { payload?: unknown }).payload : undefined;
    handler(payload as T);
  });
  bridge.invoke(EVENT_LISTEN, { event, target: { kind: 'Any' }, handler: callback }).then(
    (id) => {
      eventId = id as number;
      if (ended) sendUnlisten();
    },
    () => undefined,
  );
  return () => {
    if (ended) return;
    ended = true;
    if (eventId !== undefined) sendUnlisten();
  };
}

export const UiBackend = {
  native: (): boolean => shellBridge() !== undefined,

  appInfo: () => invokeCommand<DeviceStatus>('app_info'),
  getPrefs: async (): Promise<Prefs> => {
    if (!shellBridge()) return readStoredPrefs();
    return withDefaults(await invokeCommand<Partial<Prefs>>('get_prefs'));
  },
  setPrefs: async (prefs: Prefs): Promise<null> => {
    if (!shellBridge()) {
      writeStoredPrefs(prefs);
      return null;
    }
    return invokeCommand<null>('set_prefs', { prefs });
  },
  inspectEnrollmentLink: (link: string) => invokeCommand<EnrollmentLinkInfo>('inspect_enrollment_link', { link }),
  openedLink: () => invokeCommand<string | null>('opened_link'),
  enroll: (link: string, deviceName: string) => invokeCommand<DeviceStatus>('enroll', { link, deviceName }),
  setupCheck: (address: string, code: string) => invokeCommand<SetupCheck>('setup_check', { address, code }),
  setupOwner: (owner: Owner) => invokeCommand<string>('setup_owner', { owner }),
  connect: () => invokeCommand<DeviceStatus>('connect'),
  authState: () => invokeCommand<AuthState>('auth_state'),
  signIn: (password: string) => invokeCommand<SignInStep>('sign_in', { password }),
  signInQuick: () => invokeCommand<SignInStep>('sign_in_quick'),
  signInTotp: (code: string) => invokeCommand<null>('sign_in_totp', { code }),
  totpSetupBegin: (password: string | null) => invokeCommand<TotpSecret>('totp_setup_begin', { password }),
  totpSetupFinish: (code: string) => invokeCommand<null>('totp_setup_finish', { code }),
  useSecurityKey: () => invokeCommand<null>('use_security_key'),
  addKeyHere: () => invokeCommand<null>('add_key_here'),
  firstSetup: (password: string | null, keyName: string, platform: boolean | null) =>
    invokeCommand<null>('first_setup', { password, keyName, platform }),
  signOut: () => invokeCommand<null>('sign_out'),
  /** Ends the program (the shell only; a page without it has nothing to end). */
  quit: () => invokeCommand<null>('quit'),
  forgetDevice: () => invokeCommand<null>('forget_device'),
  me: () => invokeCommand<{ user_id: string }>('me'),
  conversations: () => invokeCommand<ConversationSummary[]>('conversations'),
  /** The whole conversation, or with `limit` its newest messages up to that many. */
  messages: (conversation: string, limit?: number) =>
    invokeCommand<ChatMessage[]>('messages', limit === undefined ? { conversation } : { conversation, limit }),
  send: (conversation: string, body: string, expiresIn: number | null = null) =>
    invokeCommand<ChatMessage>('send_message', { conversation, body, expiresIn }),
  directory: (query: string) => invokeCommand<DirectoryEntry[]>('directory', { query }),
  presence: () => invokeCommand<Presence>('presence'),
  historyStatus: () => invokeCommand<HistoryStatus | null>('history_status'),
  setPresence: (status: string) => invokeCommand<null>('set_presence', { status }),
  createConversation: (kind: string, name: string, topic: string, members: string[]) =>
    invokeCommand<string>('create_conversation', { kind, name, topic, members }),
  leave: (conversation: string) => invokeCommand<null>('leave_conversation', { conversation }),
  acceptKeyChange: (conversation: string, device: string, fingerprint: string) =>
    invokeCommand<null>('accept_key_change', { conversation, device, fingerprint }),
  memberDevices: (conversation: string) => invokeCommand<MemberDevice[]>('member_devices', { conversation }),
  /** Takes a held device out of the conversation's group, under the fingerprint shown for it. */
  removeHeldDevice: (conversation: string, device: string, fingerprint: string) =>
    invokeCommand<null>('remove_held_device', { conversation, device, fingerprint }),
  /** Forgets the removal of a device: when it comes back it is held and shown again. */
  takeBackDevice: (device: string) => invokeCommand<null>('take_back_device', { device }),
  filePolicy: () => invokeCommand<FilePolicy>('file_policy'),
  pickFiles: () => invokeCommand<StagedFile[]>('pick_files'),
  stageClipboard: async (file: Blob, name: string): Promise<StagedFile> => {
    const bridge = shellBridge();
    if (!bridge) {
      return demoCall('stage_clipboard', { name, size: file.size, mime: file.type }) as Promise<StagedFile>;
    }
    const bytes = await readBytes(file);
    return bridge.invoke('stage_clipboard', bytes, { headers: { 'x-name': encodeXName(name) } }) as Promise<StagedFile>;
  },
  unstage: (id: string) => invokeQuietly('unstage', { id }),
  sendFile: (conversation: string, id: string, caption: string, expiresIn: number | null = null) =>
    invokeCommand<ChatMessage>('send_file', { conversation, id, caption, expiresIn }),
  filePreview: (conversation: string, message: string) =>
    invokeCommand<Uint8Array | ArrayBuffer | number[]>('file_preview', { conversation, message }),
  saveFile: (conversation: string, message: string) => invokeCommand<string | null>('save_file', { conversation, message }),
  profile: () => invokeCommand<Profile>('profile'),
  openAdmin: (code: string | null = null) => invokeCommand<null>('open_admin', { code }),
  orgPolicies: () => invokeCommand<OrgPolicies>('org_policies'),
  react: (conversation: string, message: string, emoji: string, on: boolean) =>
    invokeCommand<null>('react', { conversation, message, emoji, on }),
  editMessage: (conversation: string, message: string, body: string) =>
    invokeCommand<null>('edit_message', { conversation, message, body }),
  deleteMessage: (conversation: string, message: string) => invokeCommand<null>('delete_message', { conversation, message }),
  searchMessages: (query: string) => invokeCommand<SearchHit[]>('search_messages', { query }),
  callIce: () => invokeCommand<IceServer>('call_ice'),
  callKey: (conversation: string) => invokeCommand<CallKey>('call_key', { conversation }),
  callStatus: (conversation: string) => invokeCommand<unknown>('call_status', { conversation }),
  callJoin: (conversation: string, sdp: string) => invokeCommand<CallJoin>('call_join', { conversation, sdp }),
  callSignal: (conversation: string, participant: string) =>
    invokeCommand<string | null>('call_signal', { conversation, participant }),
  callAnswer: (conversation: string, participant: string, sdp: string) =>
    invokeCommand<null>('call_answer', { conversation, participant, sdp }),
  callLeave: (conversation: string, participant: string) => invokeCommand<null>('call_leave', { conversation, participant }),
  callLog: (line: string) => invokeCommand<null>('call_log', { line }),
  callAccept: (conversation: string, title: string, kind: string) =>
    invokeCommand<null>('call_accept', { conversation, title, kind }),
  callOpen: (conversation: string, title: string, kind: string, video: boolean) =>
    invokeCommand<null>('call_open', { conversation, title, kind, video }),
  callShow: () => invokeCommand<null>('call_show'),
  callRinging: () => invokeCommand<unknown>('call_ringing'),
  callHangup: () => invokeCommand<null>('call_hangup'),
  callClose: () => invokeCommand<null>('call_close'),
  callFullscreen: (on: boolean | null = null) => invokeCommand<boolean>('call_fullscreen', { on }),
  callDecline: (conversation: string) => invokeCommand<null>('call_decline', { conversation }),
  callRingStop: () => invokeCommand<null>('call_ring_stop'),
  markRead: (conversation: string) => invokeCommand<boolean>('mark_read', { conversation }),
  notify: (title: string, body: string, sound: boolean) => invokeCommand<null>('notify', { title, body, sound }),
  pickAvatar: () => invokeCommand<string | null>('pick_avatar'),
  setAvatarImage: async (picture: Blob): Promise<string | null> => {
    const bridge = shellBridge();
    if (!bridge) return demoCall('pick_avatar') as Promise<string | null>;
    const bytes = await readBytes(picture);
    return bridge.invoke('set_avatar_image', bytes) as Promise<string | null>;
  },
  removeAvatar: () => invokeCommand<null>('remove_avatar'),
  myKeys: () => invokeCommand<unknown>('my_keys'),
  verifyAccount: (password: string, code: string | null = null) =>
    invokeCommand<null>('verify_account', { password, code }),
  changePassword: (newPassword: string) => invokeCommand<null>('change_password', { new: newPassword }),
  addSecurityKey: (name: string, platform: boolean) => invokeCommand<null>('add_security_key', { name, platform }),
  removeSecurityKey: (id: string) => invokeCommand<null>('remove_security_key', { id }),
  avatar: (user: string, at: string) => invokeCommand<Uint8Array | ArrayBuffer | number[]>('avatar', { user, at }),
  updateStatus: () => invokeCommand<UpdateStatus>('update_status'),
  updateCheck: () => invokeCommand<UpdateStatus>('update_check'),
  updateInstall: () => invokeCommand<null>('update_install'),
  keyPin: (pin: string | null) => invokeQuietly('key_pin', { pin }),
  keyCancel: () => invokeQuietly('key_cancel'),
  emit: async (event: string, payload: unknown): Promise<void> => {
    const bridge = shellBridge();
    if (!bridge) {
      (demo ?? (await loadDemoBackend())).emit(event, payload);
      return;
    }
    try {
      await bridge.invoke(EVENT_EMIT, { event, payload });
    } catch {
      // the event is lost; nothing to tell the user
    }
  },
  listen,
};

export type UiBackendType = typeof UiBackend;
