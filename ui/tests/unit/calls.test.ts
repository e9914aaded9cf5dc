import { describe, expect, it } from 'vitest';
import { callKeyBytes, FrameCipher, MARKER, reportsDrop } from '../../src/calls/frameCrypto';
import { CLOSED, VoiceGateState } from '../../src/calls/voiceGate';
import { audioReport, frameLiveness, shapeStats, type Report } from '../../src/calls/stats';
import { callCapabilities } from '../../src/calls/capabilities';
import { buildTiles, gridClass, participantName, stageKey, unnamedParticipants } from '../../src/screens/call/layout';
import { networkRows, streamHeading, streamRows } from '../../src/screens/call/CallStatsPanel';
import { makeT } from '../../src/i18n/i18n';
import type { ConversationSummary } from '../../src/backend/types';
import type { StreamStats } from '../../src/calls/types';

const subtle = globalThis.crypto.subtle;
const PREFIX = new Uint8Array([0xde, 0xad, 0xbe, 0xef]);
const keyBytes = (seed: number) => new Uint8Array(32).map((_, i) => (seed * 31 + i) & 0xff);
const bytes = (n: number, seed = 1) => new Uint8Array(n).map((_, i) => (i * 7 + seed) & 0xff);

async function cipherWith(epochs: number[], onDrop?: (why: string, n: number) => void) {
  const c = new FrameCipher(subtle, PREFIX, onDrop);
  for (const e of epochs) await c.installKey(e, keyBytes(e));
  return c;
}

describe('frame encryption', () => {
  it('lays the frame out as clear header, ciphertext and tag, IV, epoch byte and marker', async () => {
    const c = await cipherWith([258]);
    const plain = bytes(100);
    const sealed = (await c.encrypt(plain, 'delta'))!;
    expect(sealed.length).toBe(130);
    expect(sealed[129]).toBe(MARKER);
    expect(sealed[128]).toBe(2);
    expect([...sealed.subarray(0, 3)]).toEqual([...plain.subarray(0, 3)]);
    expect([...sealed.subarray(116, 120)]).toEqual([...PREFIX]);
    expect(sealed.subarray(3, 100)).not.toEqual(plain.subarray(3, 100));
    // Read back by hand, with the platform's AES-GCM and nothing of the cipher class.
    const key = await subtle.importKey('raw', keyBytes(258), 'AES-GCM', false, ['decrypt']);
    const clear = await subtle.decrypt(
      { name: 'AES-GCM', iv: sealed.slice(116, 128), additionalData: sealed.slice(0, 3) },
      key,
      sealed.slice(3, 116),
    );
    expect(new Uint8Array(clear)).toEqual(plain.subarray(3));
  });

  it('counts the IV across all streams and round-trips every frame kind', async () => {
    const c = await cipherWith([1]);
    const ivs: bigint[] = [];
    for (const [n, type] of [
      [40, undefined],
      [200, 'key'],
      [60, 'delta'],
      [0, 'delta'],
      [2, 'key'],
    ] as const) {
      const plain = bytes(n, n);
      const sealed = (await c.encrypt(plain, type))!;
      ivs.push(new DataView(sealed.buffer, sealed.length - 10, 8).getBigUint64(0));
      const back = await c.decrypt(sealed, type);
      expect(back).toEqual({ ok: true, data: plain });
    }
    expect(ivs).toEqual([0n, 1n, 2n, 3n, 4n]);
    expect(c.stats).toMatchObject({ sentAudio: 1, sentVideo: 4, sentKey: 2, gotAudio: 1, gotVideo: 4, gotKey: 2, failures: 0 });
  });

  it('drops frames that were changed, are not encrypted or name an unknown key', async () => {
    const drops: Array<[string, number]> = [];
    const c = await cipherWith([5], (why, n) => drops.push([why, n]));
    const sealed = (await c.encrypt(bytes(50), 'key'))!;
    const flip = (at: number) => {
      const copy = sealed.slice();
      copy[at] ^= 1;
      return copy;
    };
    const cases: Array<[Uint8Array, string]> = [
      [flip(0), 'authentication failed'], // clear header
      [flip(20), 'authentication failed'], // ciphertext
      [flip(sealed.length - 20), 'authentication failed'], // tag
      [flip(sealed.length - 5), 'authentication failed'], // IV
      [flip(sealed.length - 2), 'no key for epoch 4'],
      [new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, MARKER]), 'not encrypted (10 bytes)'],
      [bytes(40), 'not encrypted (40 bytes)'],
    ];
    for (const [frame, why] of cases) expect(await c.decrypt(frame, 'key')).toEqual({ ok: false, why });
    expect(drops.map((d) => d[1])).toEqual([1, 2, 3]);
    const empty = new Uint8Array(0);
    expect(await c.decrypt(empty, undefined)).toEqual({ ok: true, data: empty });
    const other = await cipherWith([5].map(() => 5));
    await other.installKey(5, keyBytes(6));
    expect(await other.decrypt(sealed, 'key')).toEqual({ ok: false, why: 'authentication failed' });
  });

  it('sends nothing before the first key, and keeps the four newest keys', async () => {
    const c = new FrameCipher(subtle, PREFIX);
    expect(await c.encrypt(bytes(10), undefined)).toBeNull();
    expect(c.stats.noKey).toBe(1);
    for (const e of [3, 4, 5, 6]) await c.installKey(e, keyBytes(e));
    const old = (await c.encrypt(bytes(30), undefined))!;
    expect(c.epochs).toEqual([3, 4, 5, 6]);
    await c.installKey(7, keyBytes(7));
    expect(c.epochs).toEqual([4, 5, 6, 7]);
    expect((await c.decrypt(old, undefined)).ok).toBe(true);
    await c.installKey(256 + 4, keyBytes(9));
    expect(c.epochs).toEqual([4, 5, 6, 7]);
    expect(c.currentEpoch).toBe(4);
    await c.installKey(8, new Uint8Array(5));
    await c.installKey(9, new Uint8Array(16));
    expect(c.currentEpoch).toBe(4);
    expect(c.epochs).toEqual([4, 5, 6, 7]);
  });

  it('reads the key as the native side hands it over', async () => {
    const text = btoa(String.fromCharCode(...keyBytes(3)));
    expect(text).toHaveLength(44);
    const raw = callKeyBytes(text);
    expect(raw).toEqual(keyBytes(3));
    const c = new FrameCipher(subtle, PREFIX);
    await c.installKey(3, raw);
    const other = await cipherWith([3]);
    expect((await other.decrypt((await c.encrypt(bytes(20), 'key'))!, 'key')).ok).toBe(true);
  });

  it('reports the first three drops and every 500th', () => {
    const reported = Array.from({ length: 1500 }, (_, i) => i + 1).filter(reportsDrop);
    expect(reported).toEqual([1, 2, 3, 500, 1000, 1500]);
  });
});

describe('voice gate', () => {
  const RATE = 48000;
  const run = (gate: VoiceGateState, level: number, seconds: number, channels = 1) => {
    const blocks = Math.round((seconds * RATE) / 128);
    const out = [new Float32Array(128)];
    for (let b = 0; b < blocks; b++) {
      const input = Array.from({ length: channels }, (_, c) => new Float32Array(128).fill(c === 0 ? level : level / 2));
      gate.process(input, out, RATE);
    }
    return out[0];
  };

  it('closes in silence, opens on voice, holds, and settles on steady noise', () => {
    const g = new VoiceGateState();
    run(g, 0, 1);
    expect(g.floor).toBe(1e-5);
    expect(g.gain).toBeLessThan(0.1);
    run(g, 0.05, 0.01);
    expect(g.hold).toBeCloseTo(0.35 - 0, 1);
    expect(g.gain).toBeGreaterThan(0.9);
    run(g, 0, 0.3);
    expect(g.gain).toBeGreaterThan(0.9);
    run(g, 0, 1);
    expect(g.gain).toBeLessThan(0.2);
    // Steady noise: opens first, then becomes the background.
    run(g, 0.01, 0.1);
    expect(g.gain).toBeGreaterThan(0.9);
    run(g, 0.01, 4);
    expect(g.floor).toBeCloseTo(0.01, 6);
    expect(g.gain).toBeCloseTo(CLOSED, 2);
  });

  it('treats the threshold as strict and frees the gain when disabled', () => {
    const g = new VoiceGateState();
    run(g, 0, 0.5);
    // A block whose level is exactly twice the background leaves the gate shut.
    const level = new Float32Array(128).fill(0.02);
    let sum = 0;
    for (const v of level) sum += v * v;
    const rms = Math.sqrt(sum / 128) + 1e-9;
    g.floor = rms / 2;
    g.process([level], [new Float32Array(128)], RATE);
    expect(g.hold).toBeLessThan(0);
    g.floor = rms / 2.0001;
    g.process([level], [new Float32Array(128)], RATE);
    expect(g.hold).toBe(0.35);
    g.message({ enabled: false });
    const hold = g.hold;
    g.message({ enabled: 'no' });
    run(g, 0, 0.1);
    expect(g.enabled).toBe(false);
    expect(g.hold).toBe(hold);
    expect(g.gain).toBeGreaterThan(0.99);
  });

  it('measures every input channel, writes the first, and skips blocks without input', () => {
    const g = new VoiceGateState();
    const out = [new Float32Array(128)];
    g.process([], out, RATE);
    expect(g.subTime).toBe(0);
    const last = run(g, 0.5, 0.01, 2);
    expect(last[127]).toBeCloseTo(0.5 * g.gain, 2);
  });
});

describe('call statistics', () => {
  const reports = (bytes: number, lost: number, frames: number): Report[] => [
    { id: 'P', type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: 0.0504, availableOutgoingBitrate: 2_500_400, localCandidateId: 'L' },
    { id: 'L', type: 'local-candidate', candidateType: 'relay', relayProtocol: 'udp', protocol: 'udp' },
    { id: 'C1', type: 'codec', mimeType: 'audio/opus' },
    { id: 'IA', type: 'inbound-rtp', kind: 'audio', trackIdentifier: 'ta', codecId: 'C1', bytesReceived: bytes, packetsReceived: 98 * (bytes / 1000), packetsLost: lost, jitter: 0.0123, concealedSamples: bytes / 10, totalSamplesReceived: bytes * 10, jitterBufferDelay: bytes / 10000, jitterBufferEmittedCount: bytes },
    { id: 'IV', type: 'inbound-rtp', kind: 'video', trackIdentifier: 'tv', bytesReceived: bytes * 2, packetsReceived: 100, framesDecoded: frames, frameWidth: 640, frameHeight: 360, framesPerSecond: 29.6, framesDropped: 1 },
    { id: 'OA', type: 'outbound-rtp', kind: 'audio', bytesSent: bytes, packetsSent: 50 },
    { id: 'OV', type: 'outbound-rtp', kind: 'video', bytesSent: 0, mediaSourceId: 'MS' },
    { id: 'OS', type: 'outbound-rtp', kind: 'video', bytesSent: bytes * 4, frameWidth: 1920, frameHeight: 1080, mediaSourceId: 'MS2', qualityLimitationReason: 'bandwidth' },
    { id: 'MS2', type: 'media-source', kind: 'video', trackIdentifier: 'screen-track' },
  ];

  it('takes differences between snapshots, names and orders the streams', () => {
    const memory = new Map();
    const tracks = new Map([
      ['ta', { participant: 'p1', what: 'voice' as const }],
      ['tv', { participant: 'p1', what: 'screen' as const }],
    ]);
    const first = shapeStats(reports(1000, 0, 10), { memory, now: 0, tracks, screenTrack: 'screen-track' });
    expect(first).toMatchObject({ rttMs: 50, availableKbps: 2500, route: 'relay udp' });
    expect(first.streams.every((s) => s.kbps === 0)).toBe(true);
    const second = shapeStats(reports(3000, 2, 20), { memory, now: 2000, tracks, screenTrack: 'screen-track' });
    expect(second.streams.map((s) => `${s.direction} ${s.what}`)).toEqual(['out screen', 'out voice', 'in screen', 'in voice']);
    const voice = second.streams.find((s) => s.key === 'IA')!;
    expect(voice).toMatchObject({ participant: 'p1', codec: 'opus', kbps: 8, lossPct: 1, jitterMs: 12, concealedPct: 1, bufferMs: 0 });
    const screen = second.streams.find((s) => s.key === 'OS')!;
    expect(screen).toMatchObject({ width: 1920, height: 1080, limited: 'bandwidth', kbps: 32 });
    expect(second.streams.find((s) => s.key === 'IV')).toMatchObject({ fps: 30, dropped: 0 });
  });

  it('writes the audio line of the call log from differences', () => {
    const memory = new Map();
    audioReport(reports(1000, 0, 1), memory, 'visible');
    const line = audioReport(reports(2000, 3, 1), memory, 'hidden');
    expect(line).toBe(
      'audio in ta received=98 lost=3 jitter=12ms concealed=1.0% buffer=0ms | out sent=0 | rtt=50ms | visible=hidden',
    );
    expect(audioReport([], memory, 'visible')).toBeNull();
  });

  it('shows a remote video from the second pass that sees frames and hides it after 1.5 s', () => {
    const memory = new Map();
    const at = (frames: number, now: number) => frameLiveness(reports(1, 0, frames), memory, now).get('tv');
    expect(at(5, 0)).toBe(false);
    expect(at(9, 500)).toBe(true);
    expect(at(9, 1900)).toBe(true);
    expect(at(9, 2000)).toBe(false);
    expect(at(10, 2500)).toBe(true);
  });

  it('finds the track of a video through its track report where the engine names it only there', () => {
    const memory = new Map();
    const legacy = (frames: number): Report[] => [
      { id: 'IT01V', type: 'inbound-rtp', kind: 'video', trackId: 'DEPRECATED_TI1', framesDecoded: frames },
      { id: 'DEPRECATED_TI1', type: 'track', trackIdentifier: 'tv' },
    ];
    frameLiveness(legacy(5), memory, 0);
    expect(frameLiveness(legacy(9), memory, 500).get('tv')).toBe(true);
  });

  it('heads each stream and names its limitation in the product\'s words', () => {
    const t = makeT('en');
    const cases: [Partial<StreamStats>, string][] = [
      [{ direction: 'out', what: 'voice' }, 'Your microphone'],
      [{ direction: 'out', what: 'camera' }, 'Your camera'],
      [{ direction: 'out', what: 'screen' }, 'Your screen sharing'],
      [{ direction: 'in', what: 'voice' }, 'Ana · voice'],
      [{ direction: 'in', what: 'camera' }, 'Ana · camera'],
      [{ direction: 'in', what: 'screen' }, 'Ana · screen sharing'],
    ];
    for (const [s, want] of cases) expect(streamHeading(t, { key: 'k', kbps: 1, ...s } as StreamStats, 'Ana')).toBe(want);
    const limit = (limited: StreamStats['limited']) =>
      streamRows(t, { key: 'k', direction: 'out', what: 'camera', kbps: 1, limited }).at(-1)?.value;
    expect([limit('cpu'), limit('bandwidth'), limit('other')]).toEqual(['the processor', 'the network', 'another cause']);
  });

  it('marks the warning thresholds inclusively', () => {
    const t = (k: string) => k;
    expect(networkRows(t, { rttMs: 250, streams: [] })[0].warn).toBe(true);
    expect(networkRows(t, { rttMs: 249, streams: [] })[0].warn).toBe(false);
    const rows = streamRows(t, { key: 'x', direction: 'in', what: 'voice', kbps: 1, lossPct: 2, jitterMs: 30, concealedPct: 3, bufferMs: 9 });
    expect(rows.filter((r) => r.warn).map((r) => r.label)).toEqual(['call.statsLoss', 'call.statsJitter', 'call.statsConcealed']);
  });
});

describe('call window layout', () => {
  const s = (id: string) => ({ id }) as unknown as MediaStream;
  const conv = {
    members: [{ user_id: 'u1', display_name: 'Ana' }],
    call: { participants: [{ id: 'p1', user: 'u1' }] },
  } as unknown as ConversationSummary;
  const t = (k: string, v?: Record<string, unknown>) => `${k}:${v?.name ?? ''}`;

  it('puts screen shares on the stage unless a tile is pinned', () => {
    const tiles = buildTiles(
      [
        { id: 'p1', camera: s('c1'), screen: s('s1') },
        { id: 'p2', camera: s('c2'), screen: null },
      ],
      conv,
      t,
    );
    // p2 joined after the call record was read: named all the same, and asked for again
    expect(tiles.map((x) => `${x.key}/${x.label}`)).toEqual(['p1-screen/call.screenOf:Ana', 'p1-camera/Ana', 'p2-camera/call.participant:']);
    expect(unnamedParticipants([{ id: 'p1', camera: null, screen: null }, { id: 'p2', camera: null, screen: null }], conv)).toEqual(['p2']);
    expect(stageKey(tiles, null)).toBe('p1-screen');
    expect(stageKey(tiles, 'p2-camera')).toBe('p2-camera');
    expect(stageKey(tiles.filter((x) => x.key !== 'p2-camera'), 'p2-camera')).toBe('p1-screen');
    expect(gridClass(5)).toBe('n4');
    expect(participantName(null, 'p1')).toBe('…');
  });
});

describe('call capabilities', () => {
  const page = (extra: Record<string, unknown>) =>
    ({
      navigator: { userAgent: 'x', mediaDevices: { getUserMedia() {}, getDisplayMedia() {} } },
      RTCPeerConnection: function () {},
      RTCRtpSender: { prototype: { createEncodedStreams() {} } },
      ...extra,
    }) as unknown as typeof globalThis;

  it('prefers script transforms, falls back to encoded streams, and notices what is missing', () => {
    expect(callCapabilities(page({ RTCRtpScriptTransform: function () {} })).mode).toBe('script');
    expect(callCapabilities(page({})).mode).toBe('streams');
    const bare = callCapabilities(page({ RTCPeerConnection: undefined, RTCRtpSender: undefined }));
    expect(bare).toMatchObject({ webrtc: false, mode: null, microphone: true, screen: true });
  });
});
