// Records exchanged with the native side. Keys are exactly those the native
// command layer sends and expects.

export interface DeviceStatus {
  version: string | null;
  platform: string | null;
  enrolled: boolean;
  status: 'pending' | 'active' | null | string;
  server_name: string | null;
  server_host: string | null;
  user: string | null;
  device_name: string | null;
  verification_code: string | null;
  key_protection: string | null;
  /** Where this build keeps the device key: "secure-enclave", "file" (a software key), ... */
  key_storage?: string | null;
  connected: boolean;
  signed_in: boolean;
}

export interface SignInStep {
  step: 'key' | 'totp' | 'setup' | string;
  needs_password: boolean;
  can_add_key: boolean;
  method: string;
}

export interface AuthState {
  username: string;
  display_name: string;
  has_password: boolean;
  key_count: number;
  registration_open: boolean;
  rp_id: string;
  allowed_authenticators: string;
  password_min: number;
  min_keys: number;
  has_totp: boolean;
  password_must_change: boolean;
  platform_allowed?: boolean;
  passwordless: boolean;
}

export interface EnrollmentLinkInfo {
  valid: boolean;
  server_name: string | null;
  user: string | null;
  expired: boolean;
}

export interface SetupCheck {
  server_name: string;
  rp_id: string;
  version: string;
  resuming: boolean;
  password_min: number;
  auth_levels?: string[];
}

export interface Owner {
  display_name: string;
  username: string;
  email: string;
  password: string;
  language: string;
  auth_level: string;
}

export interface TotpSecret {
  secret: string;
  uri: string;
  issuer: string;
  account: string;
}

export interface Profile {
  user_id: string;
  display_name: string;
  avatar_at: string | null;
  can_admin: boolean;
}

export interface OrgPolicies {
  screen_capture_protection: boolean;
  idle_lock_minutes: number;
  message_retention_days: number;
  allow_ephemeral: boolean;
  watermark: boolean;
  allow_external_clipboard: boolean;
}

export interface FilePolicy {
  max_upload_mb: number;
  allow_downloads: boolean;
}

export interface StagedFile {
  id: string;
  name: string;
  size: number;
  mime: string;
}

export interface IceServer {
  urls: string[];
  username: string;
  credential: string;
}

export interface CallKey {
  epoch: number;
  key: string;
}

export interface CallJoin {
  participant: string;
  sdp: string;
}

export interface Presence {
  users: Record<string, string>;
  mine: string;
  in_call: boolean;
}

export interface DirectoryEntry {
  id: string;
  username: string;
  display_name: string;
  department: string;
  job_title: string;
  avatar_at?: string | null;
}

export interface FileRef {
  id: string;
  name: string;
  size: number;
  mime: string;
  key: string;
  sha256: string;
}

export interface Reaction {
  emoji: string;
  users: string[];
}

export interface CallLog {
  call_id: string;
  answered: boolean;
  declined: boolean;
  duration: number;
}

export interface ChatMessage {
  id: string;
  seq: number;
  sender_user: string;
  sender_name: string;
  body: string;
  sent_at: number;
  mine: boolean;
  kind: 'text' | 'file' | 'call' | 'system' | 'undecryptable' | string;
  verified: boolean;
  file?: FileRef;
  reactions?: Reaction[];
  edited: boolean;
  deleted: boolean;
  expires_at?: number;
  call?: CallLog;
  /** A note about one device: the device it names. */
  device_name?: string;
  /** A note about another person's device: that person's name. */
  subject_name?: string;
  /** A note announcing a device: its fingerprint. */
  fingerprint?: string;
}

export interface Member {
  user_id: string;
  username: string;
  display_name: string;
  role: string;
  read_seq: number;
  avatar_at: string | null;
}

export interface CallInfo {
  id: string;
  kind: string;
  started_by: string;
  answered: boolean;
  participants: { id: string; user: string }[];
}

export interface ConversationSummary {
  id: string;
  kind: 'direct' | 'channel' | string;
  title: string;
  topic: string;
  members: Member[];
  last_message: ChatMessage | null;
  unread: number;
  ready: boolean;
  call: CallInfo | null;
  /** A member device is new or changed its key and is not accepted yet. */
  key_change?: boolean;
  /** The user is no longer in it: its messages stay, read-only, until the user removes it. */
  not_a_member?: boolean;
  /** A direct conversation whose other person the server no longer lists (the account went): removable from this device. */
  partner_unlisted?: boolean;
  /** A direct conversation with someone the user has a newer one with: when it started (ms). */
  since?: number;
}

/** A device of a conversation's group, with the fingerprint both people read. */
export interface MemberDevice {
  user_id: string;
  display_name: string;
  device_id: string;
  /** "<user id>:<device id>", what accepting names. */
  identity: string;
  /** Six groups of five digits. */
  fingerprint: string;
  state: 'this_device' | 'accepted' | 'new_device' | 'key_changed' | 'removed' | 'owner_removed' | string;
  /** Held devices: when this key was first seen (ms); removed ones: when they were removed. */
  since: number | null;
  /** Accepted on first sight and not checked since. */
  first_contact?: boolean;
  /** The name its owner's other device gave it when vouching for it. */
  name?: string | null;
}

export interface SearchHit {
  conversation: string;
  conversation_title: string;
  kind: string;
  message: ChatMessage;
}

export interface HistoryStatus {
  state: 'ok' | 'no_key' | 'locked' | string;
  restored?: number;
  key_protects: boolean;
}

export interface UpdateStatus {
  supported: boolean;
  installed: string;
  policy: string;
  available: { version: string; severity: string; notes: string } | null;
  status: string;
  error: string | null;
  last_check: number | null;
  auto_at: number | null;
}

/** The payload of "key-pin". */
export interface PinRequest {
  new: boolean;
  retries: number | null;
  wrong: boolean;
  min_length: number;
  fingerprint_blocked: boolean;
}

export type Unlisten = () => void;
