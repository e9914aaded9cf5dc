// End-to-end encryption of encoded media frames. Every frame leaves the
// encoder as: its first few bytes in clear (so the packetiser and the relay
// can still read the codec header), the rest encrypted with AES-256-GCM under
// the conversation's call media key, and a 14-byte trailer:
//
//   clear header (H) | ciphertext + 16-byte tag | IV (12) | epoch byte | 0x4B
//
// The IV is a random 4-byte prefix drawn once per worker followed by a 64-bit
// big-endian frame counter shared by every send stream of the worker. The clear
// header is authenticated as additional data. This format is shared with the
// other clients of a call: every byte of it is fixed.

export const MARKER = 0x4b;
export const TRAILER_LENGTH = 14;
export const TAG_LENGTH = 16;
/** An encrypted frame is never shorter than this many bytes (an empty plain frame). */
export const MIN_SEALED = TRAILER_LENGTH + TAG_LENGTH;
export const KEY_LENGTH = 32;
/** At most this many keys stay in the table after each new key. */
export const KEYS_KEPT = 4;

/** Size of the clear header of a frame: audio frames carry no frame type. */
export function clearHeaderSize(frameType: string | undefined): number {
  if (frameType === undefined) return 1;
  return frameType === 'key' ? 10 : 3;
}

/** Whether the drop with this count is reported: the first three and every 500th. */
export function reportsDrop(count: number): boolean {
  return count <= 3 || count % 500 === 0;
}

export type FrameResult = { ok: true; data: Uint8Array } | { ok: false; why: string };

export interface CipherStats {
  sentAudio: number;
  sentVideo: number;
  sentKey: number;
  gotAudio: number;
  gotVideo: number;
  gotKey: number;
  noKey: number;
  failures: number;
}

/**
 * The key table and counters of one frame worker. Keys are stored by epoch
 * modulo 256; the newest one encrypts, any still stored decrypts.
 */
export class FrameCipher {
  private readonly keys = new Map<number, CryptoKey>();
  private current = -1;
  private counter = 0n;
  private installs: Promise<void> = Promise.resolve();
  readonly stats: CipherStats = {
    sentAudio: 0,
    sentVideo: 0,
    sentKey: 0,
    gotAudio: 0,
    gotVideo: 0,
    gotKey: 0,
    noKey: 0,
    failures: 0,
  };

  constructor(
    private readonly subtle: SubtleCrypto,
    private readonly ivPrefix: Uint8Array,
    private readonly onDrop: (why: string, count: number) => void = () => undefined,
  ) {
    if (ivPrefix.length !== 4) throw new Error('the IV prefix has 4 bytes');
  }

  /** The epoch byte of the key in use; -1 before the first key. */
  get currentEpoch(): number {
    return this.current;
  }

  /** The epoch bytes stored, oldest first. */
  get epochs(): number[] {
    return [...this.keys.keys()];
  }

  /**
   * Installs the key of an epoch and makes it current once imported. Keys are
   * installed in the order they were given; bytes that cannot be imported
   * leave the table as it was.
   */
  installKey(epoch: number, raw: Uint8Array): Promise<void> {
    const step = this.installs.then(async () => {
      // The call media key is 32 bytes (AES-256); a shorter one is refused,
      // not used as a weaker AES key.
      if (raw.length !== KEY_LENGTH) return;
      let key: CryptoKey;
      try {
        key = await this.subtle.importKey('raw', raw as BufferSource, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
      } catch {
        return;
      }
      const byte = ((epoch % 256) + 256) % 256;
      this.keys.set(byte, key);
      this.current = byte;
      for (const stored of [...this.keys.keys()]) {
        if (this.keys.size <= KEYS_KEPT) break;
        if (stored !== byte) this.keys.delete(stored);
      }
    });
    this.installs = step;
    return step;
  }

  /** Encrypts one outgoing frame; null when there is no key yet (the frame is dropped). */
  async encrypt(plain: Uint8Array, frameType: string | undefined): Promise<Uint8Array | null> {
    const epoch = this.current;
    const key = this.keys.get(epoch);
    if (epoch < 0 || !key) {
      this.stats.noKey++;
      return null;
    }
    if (frameType === undefined) this.stats.sentAudio++;
    else {
      this.stats.sentVideo++;
      if (frameType === 'key') this.stats.sentKey++;
    }
    const length = plain.length;
    const h = Math.min(clearHeaderSize(frameType), length);
    const iv = new Uint8Array(12);
    iv.set(this.ivPrefix, 0);
    new DataView(iv.buffer).setBigUint64(4, this.counter, false);
    this.counter = (this.counter + 1n) & 0xffffffffffffffffn;
    const sealed = new Uint8Array(
      await this.subtle.encrypt(
        { name: 'AES-GCM', iv, additionalData: plain.subarray(0, h) as BufferSource, tagLength: 128 },
        key,
        plain.subarray(h) as BufferSource,
      ),
    );
    const out = new Uint8Array(length + MIN_SEALED);
    out.set(plain.subarray(0, h), 0);
    out.set(sealed, h);
    out.set(iv, length + TAG_LENGTH);
    out[length + 28] = epoch;
    out[length + 29] = MARKER;
    return out;
  }

  /** Decrypts one incoming frame, or tells why it is dropped (and counts the drop). */
  async decrypt(data: Uint8Array, frameType: string | undefined): Promise<FrameResult> {
    const n = data.length;
    if (n === 0) return { ok: true, data };
    if (n < 15 || data[n - 1] !== MARKER) return this.drop(`not encrypted (${n} bytes)`);
    const epoch = data[n - 2];
    const key = this.keys.get(epoch);
    if (!key) return this.drop(`no key for epoch ${epoch}`);
    // The sender keeps min(h, L) bytes in clear; L, the plain length, is
    // N - 30 in every frame it can have produced. A shorter frame cannot
    // authenticate whichever split is taken.
    const h = Math.min(clearHeaderSize(frameType), n >= MIN_SEALED ? n - MIN_SEALED : n - TRAILER_LENGTH);
    const iv = data.slice(n - TRAILER_LENGTH, n - 2);
    let plain: ArrayBuffer;
    try {
      plain = await this.subtle.decrypt(
        { name: 'AES-GCM', iv, additionalData: data.subarray(0, h) as BufferSource, tagLength: 128 },
        key,
        data.subarray(h, n - TRAILER_LENGTH) as BufferSource,
      );
    } catch {
      return this.drop('authentication failed');
    }
    const out = new Uint8Array(h + plain.byteLength);
    out.set(data.subarray(0, h), 0);
    out.set(new Uint8Array(plain), h);
    if (frameType === undefined) this.stats.gotAudio++;
    else {
      this.stats.gotVideo++;
      if (frameType === 'key') this.stats.gotKey++;
    }
    return { ok: true, data: out };
  }

  private drop(why: string): FrameResult {
    const count = ++this.stats.failures;
    if (reportsDrop(count)) this.onDrop(why, count);
    return { ok: false, why };
  }
}

/** The key bytes of a call media key as the native side hands it over (standard base64). */
export function callKeyBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
