// The observable state of a call and its statistics snapshot, shared by the
// call engine, the demo engine and the call window.

export type CallStatus = 'connecting' | 'connected' | 'reconnecting' | 'ended';

export interface RemoteEntry {
  id: string;
  camera: MediaStream | null;
  screen: MediaStream | null;
}

export interface CallView {
  conversation: string;
  status: CallStatus;
  muted: boolean;
  camera: boolean;
  screen: boolean;
  self: MediaStream | null;
  remotes: RemoteEntry[];
  others: number;
  since: number;
}

export type StreamWhat = 'voice' | 'camera' | 'screen';

export interface StreamStats {
  key: string;
  direction: 'in' | 'out';
  what: StreamWhat;
  participant?: string;
  codec?: string;
  kbps: number;
  lossPct?: number;
  jitterMs?: number;
  concealedPct?: number;
  bufferMs?: number;
  width?: number;
  height?: number;
  fps?: number;
  dropped?: number;
  limited?: string;
}

export interface CallStats {
  rttMs?: number;
  availableKbps?: number;
  route?: string;
  streams: StreamStats[];
}

export type ShareSurface = 'monitor' | 'window';

/** What the call window needs of an engine: the real one and the demo one alike. */
export interface CallEngineLike {
  start(video?: boolean): Promise<void>;
  refreshKey(): Promise<void>;
  /** `byPerson`: the person hung up, rather than a start that failed. */
  leave(byPerson?: boolean): Promise<void>;
  setMuted(muted: boolean): void;
  setCamera(on: boolean): Promise<void>;
  setScreen(on: boolean, surface?: ShareSurface): Promise<void>;
  applyPrefs(): Promise<void>;
  stats(): Promise<CallStats>;
}

export function initialView(conversation: string, since: number): CallView {
  return {
    conversation,
    status: 'connecting',
    muted: false,
    camera: false,
    screen: false,
    self: null,
    remotes: [],
    others: 0,
    since,
  };
}
