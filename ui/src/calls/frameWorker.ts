// The frame worker of a call: one per call window, on a thread of its own.
// Every RTP sender and receiver of the call is attached here, either as a
// script transform or as a pair of transferred encoded streams; outgoing
// frames are encrypted and incoming ones decrypted (see frameCrypto).

import { FrameCipher } from './frameCrypto';

interface EncodedFrame {
  data: ArrayBuffer;
  type?: string;
}

interface Transformer {
  readable: ReadableStream<EncodedFrame>;
  writable: WritableStream<EncodedFrame>;
  options?: { side?: string };
}

const scope = self as unknown as {
  postMessage(message: unknown): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onrtctransform?: ((e: { transformer: Transformer }) => void) | null;
};

const cipher = new FrameCipher(crypto.subtle, crypto.getRandomValues(new Uint8Array(4)), (why, count) =>
  scope.postMessage({ type: 'drop', why, count }),
);

function frameType(frame: EncodedFrame): string | undefined {
  return typeof frame.type === 'string' ? frame.type : undefined;
}

function attach(readable: ReadableStream<EncodedFrame>, writable: WritableStream<EncodedFrame>, side: string | undefined): void {
  const send = side === 'send';
  const transform = new TransformStream<EncodedFrame, EncodedFrame>({
    async transform(frame, controller) {
      const data = new Uint8Array(frame.data);
      if (send) {
        const sealed = await cipher.encrypt(data, frameType(frame));
        if (!sealed) return;
        frame.data = sealed.buffer as ArrayBuffer;
        controller.enqueue(frame);
        return;
      }
      const result = await cipher.decrypt(data, frameType(frame));
      if (!result.ok) return;
      if (result.data !== data) frame.data = result.data.buffer as ArrayBuffer;
      controller.enqueue(frame);
    },
  });
  // A broken pipe ends that stream only.
  readable
    .pipeThrough(transform)
    .pipeTo(writable)
    .catch(() => undefined);
}

scope.onmessage = (e: MessageEvent) => {
  const m = e.data as { type?: unknown; epoch?: unknown; key?: unknown; side?: unknown; readable?: unknown; writable?: unknown };
  if (!m || typeof m !== 'object') return;
  if (m.type === 'key' && typeof m.epoch === 'number' && m.key instanceof Uint8Array) {
    void cipher.installKey(m.epoch, m.key);
  } else if (m.type === 'streams' && m.readable instanceof ReadableStream && m.writable instanceof WritableStream) {
    attach(m.readable, m.writable, typeof m.side === 'string' ? m.side : undefined);
  } else if (m.type === 'stats') {
    scope.postMessage({ type: 'stats', ...cipher.stats });
  }
};

scope.onrtctransform = (e) => {
  const t = e.transformer;
  attach(t.readable, t.writable, t.options?.side);
};
