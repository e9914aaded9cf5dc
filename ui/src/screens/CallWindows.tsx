// The call and incoming-call windows (each in a file of its own under call/).

export { CallWindow, startCallAtOnce } from './call/CallWindow';
export { IncomingWindow } from './call/IncomingWindow';
