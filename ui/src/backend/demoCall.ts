// Demo mode, calls: an engine that pretends to be in the demo channel's call
// with two other people, drawn on canvases, and answers fixed statistics.
// The `scene` switch chooses audio only, a shared slide, or the own camera.

import type { CallEngineLike, CallStats, CallView, RemoteEntry, ShareSurface } from '../calls/types';
import { initialView } from '../calls/types';
import { demoBackend, DEMO_USERS } from './demo';

type Draw = (g: CanvasRenderingContext2D, t: number) => void;

/** A canvas redrawn on every animation frame, captured at 15 frames per second. */
export function canvasStream(width: number, height: number, draw: Draw): MediaStream | null {
  if (typeof document === 'undefined') return null;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  if (!g || typeof canvas.captureStream !== 'function') return null;
  const frame = () => {
    draw(g, performance.now() / 1000);
    requestAnimationFrame(frame);
  };
  frame();
  return canvas.captureStream(15);
}

function initials(name: string): string {
  return name
    .split(' ')
    .filter((w) => w !== '')
    .map((w) => [...w][0])
    .join('');
}

export function demoPortrait(name: string, hue: number): MediaStream | null {
  return canvasStream(640, 360, (g, t) => {
    const grad = g.createLinearGradient(0, 0, 640, 360);
    grad.addColorStop(0, `hsl(${hue}, 35%, 30%)`);
    grad.addColorStop(1, `hsl(${hue + 30}, 30%, 14%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, 640, 360);
    const bob = 4 * Math.sin(1.5 * t);
    g.fillStyle = `hsl(${hue}, 30%, 70%)`;
    g.beginPath();
    g.arc(320, 150 + bob, 62, 0, 2 * Math.PI);
    g.fill();
    g.beginPath();
    g.ellipse(320, 330, 130, 90, 0, Math.PI, 2 * Math.PI);
    g.fill();
    g.fillStyle = 'rgba(255, 255, 255, 0.85)';
    g.font = '600 34px sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(initials(name), 320, 162 + bob);
  });
}

export function demoSlide(): MediaStream | null {
  const heights = [420, 610, 380, 720, 560, 810];
  return canvasStream(1600, 900, (g) => {
    g.fillStyle = '#f4f5f7';
    g.fillRect(0, 0, 1600, 900);
    g.fillStyle = '#1f2937';
    g.fillRect(0, 0, 1600, 70);
    g.fillStyle = '#ffffff';
    g.font = '600 30px sans-serif';
    g.textAlign = 'left';
    g.textBaseline = 'alphabetic';
    g.fillText('Atlas — launch readiness', 40, 46);
    heights.forEach((h, i) => {
      g.fillStyle = i === heights.length - 1 ? '#16a34a' : '#3b82f6';
      g.fillRect(120 + 180 * i, 820 - h, 110, h);
      g.fillStyle = '#374151';
      g.font = '24px sans-serif';
      g.textAlign = 'center';
      g.fillText(`T${i + 1}`, 160 + 180 * i, 860);
    });
    g.fillStyle = '#111827';
    g.font = '600 26px sans-serif';
    g.textAlign = 'left';
    g.fillText('+18 % week over week', 1180, 160);
  });
}

/** The participant ids that the demo channel's call lists for the second and third user. */
const DEMO_PARTICIPANTS = ['p-hugo', 'p-nina'];

export class DemoCallEngine implements CallEngineLike {
  private view: CallView;

  constructor(
    conversation: string,
    private readonly onChange: (view: CallView) => void,
    private readonly scene: string = demoBackend.switches.scene,
  ) {
    this.view = initialView(conversation, Date.now() - 754000);
  }

  private set(patch: Partial<CallView>): void {
    this.view = { ...this.view, ...patch };
    this.onChange(this.view);
  }

  async start(video = false): Promise<void> {
    const audioOnly = this.scene === 'audio';
    const [second, third] = [DEMO_USERS[1], DEMO_USERS[2]];
    const remotes: RemoteEntry[] = [
      {
        id: DEMO_PARTICIPANTS[0],
        camera: audioOnly ? null : demoPortrait(second.display_name, 200),
        screen: this.scene === 'screen' ? demoSlide() : null,
      },
      { id: DEMO_PARTICIPANTS[1], camera: audioOnly ? null : demoPortrait(third.display_name, 20), screen: null },
    ];
    this.set({ status: 'connected', remotes, others: 2 });
    if (video || this.scene === 'self') await this.setCamera(true);
  }

  setMuted(muted: boolean): void {
    this.set({ muted });
  }

  async setCamera(on: boolean): Promise<void> {
    this.set({ camera: on, self: on ? demoPortrait('Vous', 140) : null });
  }

  async setScreen(on: boolean, _surface?: ShareSurface): Promise<void> {
    this.set({ screen: on });
  }

  async applyPrefs(): Promise<void> {}

  async refreshKey(): Promise<void> {}

  async stats(): Promise<CallStats> {
    const r = () => Math.round(Math.random() * 4);
    const first = DEMO_PARTICIPANTS[0];
    return {
      rttMs: 18 + r(),
      availableKbps: 2400,
      route: 'relay udp',
      streams: [
        { key: 'o1', direction: 'out', what: 'voice', codec: 'opus', kbps: 34 + r() },
        { key: 'o2', direction: 'out', what: 'camera', codec: 'VP8', kbps: 610 + 10 * r(), width: 640, height: 360, fps: 30 },
        {
          key: 'i1',
          direction: 'in',
          what: 'voice',
          participant: first,
          codec: 'opus',
          kbps: 32 + r(),
          lossPct: 0,
          jitterMs: 3 + r(),
          concealedPct: 0.1,
          bufferMs: 98,
        },
        {
          key: 'i2',
          direction: 'in',
          what: 'screen',
          participant: first,
          codec: 'VP8',
          kbps: 1450 + 20 * r(),
          lossPct: 0.2,
          jitterMs: 6,
          width: 1920,
          height: 1080,
          fps: 15,
          dropped: 0,
        },
      ],
    };
  }

  async leave(): Promise<void> {
    this.set({ status: 'ended', self: null, remotes: [] });
  }
}
