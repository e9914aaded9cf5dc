// The WebRTC engine of one call. It joins the conversation's call through the
// native side, sends the voice (and on request camera and screen) through the
// relay in the tunnel only, plays and shows what the others send, and hands
// every media frame to the frame worker, which encrypts or decrypts it with
// the conversation's call media key. Signalling is whole SDP descriptions:
// one offer when joining, then answers to the offers pulled from the server.

import frameWorkerUrl from './frameWorker?worker&url';
import { UiBackend } from '../backend/UiBackend';
import type { Prefs } from '../app/prefs';
import { applyOutput, cameraConstraints, micConstraints, screenConstraints } from '../app/media';
import { callCapabilities } from './capabilities';
import { callKeyBytes } from './frameCrypto';
import { answerHungUpEarly } from './earlyLeave';
import { callIsOver } from './callOver';
import { errorLine, logCall } from './log';
import { audioReport, frameLiveness, shapeStats, type AudioMemory, type FrameMemory, type Report, type SnapshotMemory, type TrackRecord } from './stats';
import { initialView, type CallEngineLike, type CallStats, type CallView, type RemoteEntry, type ShareSurface } from './types';
import { VoiceChain } from './voice';

type Side = 'send' | 'receive';
type Protectable = RTCRtpSender | RTCRtpReceiver;

const GATHER_AFTER_RELAY_MS = 700;
const GATHER_LIMIT_MS = 8000;
const WATCH_MS = 500;
const SIGNAL_RETRY_MS = 2000;
const AUDIO_REPORT_EVERY = 20;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function count(text: string, needle: string): number {
  return text.split(needle).length - 1;
}

export class CallEngine implements CallEngineLike {
  pc: RTCPeerConnection | null = null;
  worker: Worker | null = null;
  mic: MediaStream | null = null;
  cam: MediaStreamTrack | null = null;
  shared: MediaStreamTrack | null = null;
  senders: { audio?: RTCRtpSender; camera?: RTCRtpSender; screen?: RTCRtpSender } = {};
  participant = '';
  epoch = -1;
  stopped = false;
  readonly audio = new Map<string, HTMLAudioElement>();
  readonly remotes = new Map<string, RemoteEntry>();
  mode: 'script' | 'streams' | null = null;
  protectedSet = new WeakSet<Protectable>();
  readonly live = new Map<string, boolean>();
  readonly shows = new Map<string, () => void>();
  readonly tracks = new Map<string, TrackRecord>();
  voice: VoiceChain | null = null;
  frames: FrameMemory = new Map();
  statsTimer: ReturnType<typeof setInterval> | null = null;
  audioStats: AudioMemory = new Map();
  statsRound = 0;
  prev: SnapshotMemory = new Map();
  view: CallView;
  private leaving: Promise<void> | null = null;
  /** The join on its way to the server, once sent. */
  private joining: Promise<{ participant: string }> | null = null;
  /** How many relay candidates gathering can bring: one a relay server (one bundled transport). */
  private relayServers = 0;

  constructor(
    readonly conversation: string,
    readonly prefs: () => Prefs,
    readonly onChange: (view: CallView) => void,
  ) {
    this.view = initialView(conversation, Date.now());
  }

  private set(patch: Partial<CallView>): void {
    this.view = { ...this.view, ...patch };
    this.onChange(this.view);
  }

  async start(video = false): Promise<void> {
    const caps = callCapabilities();
    logCall(`capabilities ${JSON.stringify(caps)}`);
    if (!caps.webrtc || !caps.microphone) throw 'call_unsupported';
    if (caps.mode === null) throw 'call_no_e2e';
    this.mode = caps.mode;

    // The microphone is asked for while the relay and the call key are
    // fetched and the offer's relay candidate is gathered. The call is joined
    // as soon as the offer and the key are there, the microphone's voice
    // taking the sender's place when it comes: the other devices of this
    // person learn of the answer without waiting for the audio device. A
    // refused microphone still ends the call. A start that ends before the
    // microphone is taken lets it go.
    const micAsked = navigator.mediaDevices.getUserMedia({ audio: micConstraints(this.prefs()), video: false });
    const dropMic = () => void micAsked.then((m) => m.getTracks().forEach((t) => t.stop()), () => undefined);
    const worker = new Worker(frameWorkerUrl, { type: 'module' });
    worker.onmessage = (e: MessageEvent) => {
      const m = e.data as { type?: unknown; why?: unknown; count?: unknown };
      if (m && m.type === 'drop') logCall(`frame dropped: ${String(m.why)} (${String(m.count)})`);
    };
    this.worker = worker;
    const keyed = this.refreshKey();
    let ice: Awaited<ReturnType<typeof UiBackend.callIce>>;
    try {
      ice = await UiBackend.callIce();
    } catch (e) {
      dropMic();
      keyed.catch(() => undefined);
      throw e;
    }
    if (this.halted()) {
      keyed.catch(() => undefined);
      return dropMic();
    }
    this.relayServers = ice.urls.filter((u) => /^turns?:/.test(u)).length;

    const config: RTCConfiguration & { encodedInsertableStreams?: boolean } = {
      iceServers: [{ urls: ice.urls, username: ice.username, credential: ice.credential }],
      iceTransportPolicy: 'relay',
      bundlePolicy: 'max-bundle',
      rtcpMuxPolicy: 'require',
    };
    if (this.mode === 'streams') config.encodedInsertableStreams = true;
    const pc = new RTCPeerConnection(config);
    this.pc = pc;

    const own = new MediaStream();
    this.senders.audio = pc.addTransceiver('audio', { direction: 'sendrecv', streams: [own] }).sender;
    this.senders.camera = pc.addTransceiver('video', { direction: 'sendrecv', streams: [own] }).sender;
    this.senders.screen = pc.addTransceiver('video', { direction: 'sendrecv', streams: [new MediaStream()] }).sender;
    for (const t of pc.getTransceivers()) {
      this.protect(t.sender, 'send');
      this.protect(t.receiver, 'receive');
    }

    pc.ontrack = (e) => this.received(e);
    this.statsTimer = setInterval(() => void this.watchFrames(), WATCH_MS);
    pc.oniceconnectionstatechange = () => {
      const state = pc.iceConnectionState;
      logCall(`ice ${state}`);
      if (this.stopped) return;
      if (state === 'connected' || state === 'completed') this.set({ status: 'connected' });
      else if (state === 'disconnected' || state === 'failed') this.set({ status: 'reconnecting' });
    };

    await pc.setLocalDescription(await pc.createOffer());
    const gathering = this.gathered();
    try {
      await keyed;
    } catch (e) {
      dropMic();
      throw e;
    }
    if (this.halted()) return dropMic();
    // The microphone is taken (or refused) on its own while the call is
    // joined; a refusal fails the start even once joined.
    let micRefused = false;
    const voiced = this.takeMicrophone(micAsked);
    voiced.catch(() => (micRefused = true));

    await gathering;
    if (this.halted()) return;
    const sdp = pc.localDescription?.sdp ?? '';
    const relays = count(sdp, 'typ relay');
    logCall(`offer: ${relays} relay candidate(s), ${count(sdp, 'typ host')} host candidate(s), mode ${this.mode}`);
    if (relays === 0) throw 'call_relay_unreachable';
    // A microphone refused by now: the call is not joined at all.
    if (micRefused) await voiced;

    const joining = UiBackend.callJoin(this.conversation, sdp);
    this.joining = joining;
    let joined: Awaited<typeof joining>;
    try {
      joined = await joining;
    } catch (e) {
      // Hung up on the other side while this answer was on its way: the
      // call ended; it did not fail to start.
      if (this.stopped || !(await callIsOver(this.conversation))) throw e;
      logCall(`join: ${errorLine(e)}; the call is over`);
      await this.leave();
      return;
    }
    this.participant = joined.participant;
    // left while the join was on its way: leave() waited for it and leaves
    if (this.stopped) return;
    await pc.setRemoteDescription({ type: 'answer', sdp: joined.sdp });
    void this.signals();
    await voiced;
    if (this.stopped) return;

    if (video) {
      await this.setCamera(true).catch((e) => logCall(`camera: ${errorLine(e)}`));
    }
  }

  /**
   * Takes the microphone asked for at the start and puts its voice (through
   * the voice chain when it can be made, else the bare microphone) on the
   * voice sender. Fails with 'call_mic_denied' when it was refused; a call
   * left meanwhile lets it go.
   */
  private async takeMicrophone(micAsked: Promise<MediaStream>): Promise<void> {
    let mic: MediaStream;
    try {
      mic = await micAsked;
    } catch (e) {
      logCall(`microphone refused: ${errorLine(e)}`);
      throw 'call_mic_denied';
    }
    if (this.stopped) {
      mic.getTracks().forEach((t) => t.stop());
      return;
    }
    this.mic = mic;

    // The voice sender sends nothing until the chain's output takes its
    // place (the bare microphone only when the chain cannot be made).
    const micTrack = mic.getAudioTracks()[0];
    const voiced = VoiceChain.create(mic, this.prefs().noise_suppression).then(
      async (voice) => {
        if (this.stopped) return voice?.close();
        this.voice = voice;
        const gate = voice ? (voice.enabled ? 'on' : 'off') : 'unavailable';
        logCall(`microphone ${JSON.stringify(micTrack?.getSettings?.() ?? {})}; voice gate ${gate}`);
        await this.senders.audio?.replaceTrack(voice?.track ?? micTrack ?? null);
      },
      async (e: unknown) => {
        logCall(`voice processing unavailable: ${errorLine(e)}`);
        if (!this.stopped) await this.senders.audio?.replaceTrack(micTrack ?? null);
      },
    );
    void voiced.catch((e: unknown) => logCall(`microphone: ${errorLine(e)}`));
  }

  /** After a wait inside start: when the call was left meanwhile, releases what start made since. */
  private halted(): boolean {
    if (!this.stopped) return false;
    this.teardown();
    return true;
  }

  /**
   * Waits for ICE gathering: a relay candidate from every relay server in
   * the local description, or gathering complete, or 700 ms after the first
   * relay candidate, or 8 s. After an ICE restart (an answer to an offer
   * with new credentials) the state may still read complete from the last
   * round while the description holds no candidate yet: then the new round
   * is waited for.
   */
  private gathered(): Promise<void> {
    const pc = this.pc;
    if (!pc) return Promise.resolve();
    const sdp = pc.localDescription?.sdp ?? '';
    if (count(sdp, 'typ relay') >= Math.max(1, this.relayServers)) return Promise.resolve();
    if (pc.iceGatheringState === 'complete' && sdp.includes('a=candidate')) return Promise.resolve();
    return new Promise<void>((resolve) => {
      let relayTimer: ReturnType<typeof setTimeout> | null = null;
      let relays = 0;
      const done = () => {
        pc.removeEventListener('icegatheringstatechange', onState);
        pc.removeEventListener('icecandidate', onCandidate);
        clearTimeout(limit);
        if (relayTimer) clearTimeout(relayTimer);
        resolve();
      };
      const onState = () => {
        if (pc.iceGatheringState === 'complete') done();
      };
      const onCandidate = (e: RTCPeerConnectionIceEvent) => {
        if (!e.candidate) return done();
        if (!/ typ relay/.test(e.candidate.candidate)) return;
        if (++relays >= this.relayServers) return done();
        if (!relayTimer) relayTimer = setTimeout(done, GATHER_AFTER_RELAY_MS);
      };
      const limit = setTimeout(done, GATHER_LIMIT_MS);
      pc.addEventListener('icegatheringstatechange', onState);
      pc.addEventListener('icecandidate', onCandidate);
    });
  }

  private protect(target: Protectable, side: Side): void {
    const worker = this.worker;
    if (!worker || this.protectedSet.has(target)) return;
    this.protectedSet.add(target);
    if (this.mode === 'script') {
      const Transform = (globalThis as unknown as { RTCRtpScriptTransform: new (w: Worker, o: unknown) => unknown })
        .RTCRtpScriptTransform;
      (target as unknown as { transform: unknown }).transform = new Transform(worker, { side });
    } else {
      const { readable, writable } = (
        target as unknown as { createEncodedStreams(): { readable: ReadableStream; writable: WritableStream } }
      ).createEncodedStreams();
      worker.postMessage({ type: 'streams', side, readable, writable }, [
        readable as unknown as Transferable,
        writable as unknown as Transferable,
      ]);
    }
  }

  private received(e: RTCTrackEvent): void {
    this.protect(e.receiver, 'receive');
    const stream = e.streams[0];
    if (!stream) return;
    const track = e.track;
    const isScreen = stream.id.endsWith('.screen');
    const pid = isScreen ? stream.id.slice(0, -7) : stream.id;
    if (!this.remotes.has(pid)) this.remotes.set(pid, { id: pid, camera: null, screen: null });
    this.tracks.set(track.id, { participant: pid, what: track.kind === 'audio' ? 'voice' : isScreen ? 'screen' : 'camera' });

    if (track.kind === 'audio') {
      try {
        const r = e.receiver as unknown as Record<string, unknown>;
        if ('jitterBufferTarget' in r) r.jitterBufferTarget = 100;
        else r.playoutDelayHint = 0.1;
      } catch (err) {
        logCall(`jitter buffer: ${errorLine(err)}`);
      }
      if (!this.audio.has(pid)) {
        const el = new Audio();
        el.autoplay = true;
        el.srcObject = new MediaStream([track]);
        this.audio.set(pid, el);
        void applyOutput(el, this.prefs())
          .then(() => el.play())
          .catch((err) => logCall(`audio play: ${errorLine(err)}`));
      }
    } else {
      const slot = isScreen ? 'screen' : 'camera';
      const show = () => {
        const entry = this.remotes.get(pid);
        if (!entry) return;
        const visible = !track.muted && this.live.get(track.id) === true;
        if (visible !== (entry[slot] !== null)) {
          entry[slot] = visible ? new MediaStream([track]) : null;
          this.publishRemotes();
        }
      };
      this.shows.set(track.id, show);
      track.addEventListener('mute', show);
      track.addEventListener('unmute', show);
      show();
    }

    track.addEventListener('ended', () => {
      this.shows.delete(track.id);
      this.live.delete(track.id);
      const entry = this.remotes.get(pid);
      if (track.kind === 'audio') {
        const el = this.audio.get(pid);
        const src = el?.srcObject as MediaStream | null | undefined;
        if (el && src?.getTracks().includes(track)) {
          el.pause();
          el.srcObject = null;
          this.audio.delete(pid);
        }
      } else if (entry) {
        entry[isScreen ? 'screen' : 'camera'] = null;
      }
      if (entry && !this.audio.has(pid) && !entry.camera && !entry.screen) this.remotes.delete(pid);
      this.publishRemotes();
    });
    this.publishRemotes();
  }

  private publishRemotes(): void {
    this.set({ remotes: [...this.remotes.values()].map((r) => ({ ...r })), others: this.audio.size });
  }

  private async signals(): Promise<void> {
    while (!this.stopped) {
      try {
        const offer = await UiBackend.callSignal(this.conversation, this.participant);
        const pc = this.pc;
        if (offer === null || this.stopped || !pc) continue;
        await pc.setRemoteDescription({ type: 'offer', sdp: offer });
        await pc.setLocalDescription(await pc.createAnswer());
        await this.gathered();
        const sdp = pc.localDescription?.sdp ?? '';
        logCall(`answer: ${count(sdp, 'typ relay')} relay candidate(s)`);
        await UiBackend.callAnswer(this.conversation, this.participant, sdp);
      } catch (e) {
        if (this.stopped) return;
        const text = errorLine(e);
        logCall(`signal: ${text}`);
        if (text.includes('not_in_call') || text.includes('no_call')) {
          this.set({ status: 'ended' });
          await this.leave();
          return;
        }
        await sleep(SIGNAL_RETRY_MS);
      }
    }
  }

  async refreshKey(): Promise<void> {
    const worker = this.worker;
    if (!worker) return;
    const { epoch, key } = await UiBackend.callKey(this.conversation);
    if (epoch === this.epoch || this.worker !== worker) return;
    this.epoch = epoch;
    worker.postMessage({ type: 'key', epoch, key: callKeyBytes(key) });
    logCall(`key for epoch ${epoch}`);
  }

  /**
   * Ends the call here. `byPerson`: the person hung up (not a start that
   * failed), so an answer hung up before the join still reaches the server.
   */
  leave(byPerson = false): Promise<void> {
    if (this.leaving) return this.leaving;
    this.leaving = (async () => {
      this.stopped = true;
      let participant = this.participant;
      if (!participant && this.joining) {
        participant = (await this.joining.catch(() => null))?.participant ?? '';
      } else if (!participant && byPerson) {
        await answerHungUpEarly(this.conversation).catch((e: unknown) => logCall(`hung up before joining: ${errorLine(e)}`));
      }
      if (participant) await UiBackend.callLeave(this.conversation, participant).catch(() => undefined);
      this.teardown();
      logCall('left');
      this.set({ status: 'ended', self: null, remotes: [], others: 0 });
    })();
    return this.leaving;
  }

  private teardown(): void {
    if (this.statsTimer) clearInterval(this.statsTimer);
    this.statsTimer = null;
    this.pc?.close();
    this.voice?.close();
    this.voice = null;
    this.mic?.getTracks().forEach((t) => t.stop());
    this.cam?.stop();
    this.shared?.stop();
    this.worker?.terminate();
    for (const el of this.audio.values()) {
      el.pause();
      el.srcObject = null;
    }
    this.audio.clear();
    this.remotes.clear();
  }

  setMuted(muted: boolean): void {
    this.mic?.getAudioTracks().forEach((t) => (t.enabled = !muted));
    if (this.voice) this.voice.track.enabled = !muted;
    this.set({ muted });
  }

  async setCamera(on: boolean): Promise<void> {
    if (on === (this.cam !== null)) return;
    if (on) {
      let stream: MediaStream;
      try {
        stream = await navigator.mediaDevices.getUserMedia({ video: cameraConstraints(this.prefs()), audio: false });
      } catch (e) {
        logCall(`camera refused: ${errorLine(e)}`);
        throw 'call_camera_denied';
      }
      const track = stream.getVideoTracks()[0];
      if (this.stopped || this.cam) {
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      this.cam = track;
      await this.senders.camera?.replaceTrack(track);
      this.set({ camera: true, self: stream });
    } else {
      const track = this.cam;
      this.cam = null;
      await this.senders.camera?.replaceTrack(null).catch(() => undefined);
      track?.stop();
      this.set({ camera: false, self: null });
    }
  }

  async setScreen(on: boolean, surface: ShareSurface = 'monitor'): Promise<void> {
    if (on) {
      if (this.shared) return;
      const prefs = this.prefs();
      let stream: MediaStream;
      try {
        stream = await navigator.mediaDevices.getDisplayMedia(screenConstraints(prefs, surface));
      } catch (e) {
        const text = errorLine(e);
        logCall(`screen sharing refused: ${text}`);
        if (text.includes('NotAllowed') || text.includes('Abort')) return;
        throw 'call_screen_failed';
      }
      const track = stream.getVideoTracks()[0];
      if (this.stopped || this.shared) {
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      track.contentHint = prefs.screen_content === 'motion' ? 'motion' : 'detail';
      track.addEventListener('ended', () => void this.setScreen(false));
      this.shared = track;
      await this.senders.screen?.replaceTrack(track);
      this.set({ screen: true });
      const settings = track.getSettings() as MediaTrackSettings & { displaySurface?: string };
      logCall(`screen sharing on (${settings.displaySurface ?? '?'})`);
    } else {
      const track = this.shared;
      if (!track) return;
      this.shared = null;
      await this.senders.screen?.replaceTrack(null).catch(() => undefined);
      track.stop();
      this.set({ screen: false });
    }
  }

  async applyPrefs(): Promise<void> {
    const prefs = this.prefs();
    await Promise.all([...this.audio.values()].map((el) => applyOutput(el, prefs)));
    this.voice?.setEnabled(prefs.noise_suppression);
  }

  async stats(): Promise<CallStats> {
    const pc = this.pc;
    if (!pc) return { streams: [] };
    let reports: Report[];
    try {
      reports = [...(await pc.getStats()).values()] as Report[];
    } catch {
      return { streams: [] };
    }
    return shapeStats(reports, { memory: this.prev, now: performance.now(), tracks: this.tracks, screenTrack: this.shared?.id ?? null });
  }

  private async watchFrames(): Promise<void> {
    const pc = this.pc;
    if (!pc || this.stopped) return;
    const now = Date.now();
    let reports: Report[];
    try {
      reports = [...(await pc.getStats()).values()] as Report[];
    } catch {
      return;
    }
    if (this.stopped) return;
    this.statsRound++;
    if (this.statsRound % AUDIO_REPORT_EVERY === 0) this.logAudio(reports);
    for (const [track, live] of frameLiveness(reports, this.frames, now)) {
      if (this.live.get(track) === live) continue;
      this.live.set(track, live);
      this.shows.get(track)?.();
    }
  }

  private logAudio(reports: Report[]): void {
    const line = audioReport(reports, this.audioStats, typeof document !== 'undefined' ? document.visibilityState : 'hidden');
    if (line) logCall(line);
  }
}
