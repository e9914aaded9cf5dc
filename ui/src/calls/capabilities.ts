// What this page offers for calls: WebRTC, the microphone, a frame transform
// for end-to-end encryption, screen capture.

export interface CallCapabilities {
  webrtc: boolean;
  microphone: boolean;
  mode: 'script' | 'streams' | null;
  screen: boolean;
  userAgent: string;
}

export function callCapabilities(g: typeof globalThis = globalThis): CallCapabilities {
  const scope = g as unknown as Record<string, unknown>;
  const webrtc = typeof scope.RTCPeerConnection === 'function';
  const nav = (g as { navigator?: Navigator }).navigator;
  const devices = nav?.mediaDevices as (MediaDevices & Record<string, unknown>) | undefined;
  const sender = scope.RTCRtpSender as { prototype?: Record<string, unknown> } | undefined;
  let mode: CallCapabilities['mode'] = null;
  if (typeof scope.RTCRtpScriptTransform === 'function') mode = 'script';
  else if (webrtc && typeof sender?.prototype?.createEncodedStreams === 'function') mode = 'streams';
  return {
    webrtc,
    microphone: typeof devices?.getUserMedia === 'function',
    mode,
    screen: typeof devices?.getDisplayMedia === 'function',
    userAgent: nav?.userAgent ?? '',
  };
}

// Whether a call can start from this page: here, or in the call window of
// the program's call host, which has WebRTC where this web view has none.
export function callsAvailable(g: typeof globalThis = globalThis): boolean {
  const caps = callCapabilities(g);
  if (caps.webrtc && caps.microphone) return true;
  return (g as unknown as { __KOR_CALL_HOST__?: unknown }).__KOR_CALL_HOST__ === true;
}
