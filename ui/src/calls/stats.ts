// Measurement of a running call from the platform's statistics: the snapshot
// the statistics panel shows, the periodic audio report of the call log, and
// the frame watcher's verdict on which remote videos are live. All work from
// differences between successive reads.

import type { CallStats, StreamStats, StreamWhat } from './types';

/** One statistics report as the platform gives it (only the fields read here). */
export type Report = Record<string, unknown> & { id: string; type: string };

export interface TrackRecord {
  participant: string;
  what: StreamWhat;
}

interface Counters {
  bytes: number;
  packets: number;
  lost: number;
  concealed: number;
  samples: number;
  buffer: number;
  emitted: number;
  dropped: number;
}

export type SnapshotMemory = Map<string, { at: number; c: Counters }>;

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const has = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const oneDecimal = (part: number, whole: number): number => (whole > 0 ? Math.round((1000 * part) / whole) / 10 : 0);

function byId(reports: Iterable<Report>): Map<string, Report> {
  const map = new Map<string, Report>();
  for (const r of reports) map.set(r.id, r);
  return map;
}

function selectedPair(all: Map<string, Report>, needSucceeded: boolean): Report | undefined {
  let found: Report | undefined;
  for (const r of all.values()) {
    if (r.type !== 'candidate-pair' || r.nominated !== true) continue;
    if (needSucceeded && r.state !== 'succeeded') continue;
    if (!needSucceeded && !has(r.currentRoundTripTime)) continue;
    found = r;
  }
  return found;
}

export interface SnapshotContext {
  memory: SnapshotMemory;
  /** the page's monotonic clock, ms */
  now: number;
  tracks: Map<string, TrackRecord>;
  /** id of the shared screen track, when sharing */
  screenTrack: string | null;
}

const WHAT_ORDER: StreamWhat[] = ['camera', 'screen', 'voice'];

/** The statistics snapshot of one read of the platform's statistics. */
export function shapeStats(reports: Iterable<Report>, ctx: SnapshotContext): CallStats {
  const all = byId(reports);
  const out: CallStats = { streams: [] };
  const pair = selectedPair(all, true);
  if (pair) {
    if (has(pair.currentRoundTripTime)) out.rttMs = Math.round(pair.currentRoundTripTime * 1000);
    if (has(pair.availableOutgoingBitrate)) out.availableKbps = Math.round(pair.availableOutgoingBitrate / 1000);
    const local = all.get(String(pair.localCandidateId));
    if (local) {
      const type = typeof local.candidateType === 'string' ? local.candidateType : '?';
      const proto =
        typeof local.relayProtocol === 'string' ? local.relayProtocol : typeof local.protocol === 'string' ? local.protocol : '';
      out.route = `${type} ${proto}`.trim();
    }
  }
  for (const r of all.values()) {
    const incoming = r.type === 'inbound-rtp';
    if (!incoming && r.type !== 'outbound-rtp') continue;
    const video = r.kind === 'video';
    const c: Counters = {
      bytes: num(incoming ? r.bytesReceived : r.bytesSent),
      packets: num(incoming ? r.packetsReceived : r.packetsSent),
      lost: num(r.packetsLost),
      concealed: num(r.concealedSamples),
      samples: num(r.totalSamplesReceived),
      buffer: num(r.jitterBufferDelay),
      emitted: num(r.jitterBufferEmittedCount),
      dropped: num(r.framesDropped),
    };
    const before = ctx.memory.get(r.id);
    ctx.memory.set(r.id, { at: ctx.now, c });
    const elapsed = before ? (ctx.now - before.at) / 1000 : 0;
    const d = (k: keyof Counters) => (before ? c[k] - before.c[k] : 0);

    let what: StreamWhat;
    let participant: string | undefined;
    if (incoming) {
      const record = typeof r.trackIdentifier === 'string' ? ctx.tracks.get(r.trackIdentifier) : undefined;
      what = record?.what ?? (video ? 'camera' : 'voice');
      participant = record?.participant;
    } else {
      const source = all.get(String(r.mediaSourceId));
      const screen = video && ctx.screenTrack !== null && source?.trackIdentifier === ctx.screenTrack;
      what = video ? (screen ? 'screen' : 'camera') : 'voice';
      if (video && !num(r.frameWidth) && d('bytes') === 0) continue;
    }
    const entry: StreamStats = { key: r.id, direction: incoming ? 'in' : 'out', what, kbps: 0 };
    if (participant !== undefined) entry.participant = participant;
    const codec = all.get(String(r.codecId));
    if (codec && typeof codec.mimeType === 'string') entry.codec = codec.mimeType.split('/').slice(1).join('/');
    entry.kbps = elapsed > 0 ? Math.round((8 * d('bytes')) / 1000 / elapsed) : 0;
    if (incoming) {
      entry.lossPct = oneDecimal(d('lost'), d('packets') + d('lost'));
      entry.jitterMs = Math.round(num(r.jitter) * 1000);
      if (!video) {
        entry.concealedPct = oneDecimal(d('concealed'), d('samples'));
        if (d('emitted') > 0) entry.bufferMs = Math.round((1000 * d('buffer')) / d('emitted'));
      }
    }
    if (video) {
      if (num(r.frameWidth)) entry.width = num(r.frameWidth);
      if (num(r.frameHeight)) entry.height = num(r.frameHeight);
      if (num(r.framesPerSecond)) entry.fps = Math.round(num(r.framesPerSecond));
      if (incoming) entry.dropped = d('dropped');
      else if (typeof r.qualityLimitationReason === 'string' && r.qualityLimitationReason !== 'none') {
        entry.limited = r.qualityLimitationReason;
      }
    }
    out.streams.push(entry);
  }
  out.streams.sort((a, b) => {
    if (a.direction !== b.direction) return a.direction === 'out' ? -1 : 1;
    return WHAT_ORDER.indexOf(a.what) - WHAT_ORDER.indexOf(b.what);
  });
  return out;
}

export type AudioMemory = Map<string, Record<string, number>>;

/** The audio line of the call log over one read of the statistics, or null when there is no audio stream. */
export function audioReport(reports: Iterable<Report>, memory: AudioMemory, visibility: string): string | null {
  const all = byId(reports);
  const pair = selectedPair(all, false);
  const pieces: string[] = [];
  for (const r of all.values()) {
    if (r.kind !== 'audio') continue;
    const incoming = r.type === 'inbound-rtp';
    if (!incoming && r.type !== 'outbound-rtp') continue;
    const now: Record<string, number> = incoming
      ? {
          received: num(r.packetsReceived),
          lost: num(r.packetsLost),
          concealed: num(r.concealedSamples),
          samples: num(r.totalSamplesReceived),
          buffer: num(r.jitterBufferDelay),
          emitted: num(r.jitterBufferEmittedCount),
        }
      : { sent: num(r.packetsSent) };
    const before = memory.get(r.id) ?? {};
    memory.set(r.id, now);
    const d = (k: string) => now[k] - (before[k] ?? 0);
    if (!incoming) {
      pieces.push(`out sent=${d('sent')}`);
      continue;
    }
    const name = (typeof r.trackIdentifier === 'string' ? r.trackIdentifier : r.id).slice(0, 8);
    const concealed = d('samples') > 0 ? ((100 * d('concealed')) / d('samples')).toFixed(1) : '0';
    const buffer = d('emitted') > 0 ? Math.round((1000 * d('buffer')) / d('emitted')) : 0;
    pieces.push(
      `in ${name} received=${d('received')} lost=${d('lost')} jitter=${Math.round(num(r.jitter) * 1000)}ms concealed=${concealed}% buffer=${buffer}ms`,
    );
  }
  if (pieces.length === 0) return null;
  const rtt = pair && has(pair.currentRoundTripTime) ? ` | rtt=${Math.round(pair.currentRoundTripTime * 1000)}ms` : '';
  return `audio ${pieces.join(' | ')}${rtt} | visible=${visibility}`;
}

export type FrameMemory = Map<string, { count: number; at: number }>;

/**
 * One pass of the frame watcher: which remote video tracks are live (their
 * decoded frames grew within the last 1.5 s, seen over two passes at least).
 */
export function frameLiveness(reports: Iterable<Report>, memory: FrameMemory, now: number): Map<string, boolean> {
  const live = new Map<string, boolean>();
  const all = [...reports];
  const byId = new Map(all.map((r) => [r.id, r]));
  for (const r of all) {
    if (r.type !== 'inbound-rtp' || r.kind !== 'video') continue;
    // Chromium before 108 names the track only in the "track" report that
    // its trackId points to.
    const named = typeof r.trackId === 'string' ? byId.get(r.trackId)?.trackIdentifier : undefined;
    const track = typeof r.trackIdentifier === 'string' ? r.trackIdentifier : named;
    if (typeof track !== 'string') continue;
    const count = has(r.framesDecoded) ? r.framesDecoded : has(r.framesReceived) ? r.framesReceived : 0;
    const before = memory.get(track);
    if (!before || before.count !== count) memory.set(track, { count, at: now });
    const since = memory.get(track)!.at;
    live.set(track, before !== undefined && count > 0 && now - since < 1500);
  }
  return live;
}
