// A page for the render loop tests: a clock, animation frames and worker ticks that the test
// advances, and a preview host that keeps what it was asked to draw. The machine has no GPU
// here, so the host draws nothing.
import type { LoopDrivers, PreviewHost } from "../world/frameDrivers";

export interface Drawn {
  world: string;
  w: number;
  h: number;
  dt: number;
}

export class ManualPage {
  /** The page's clock in ms; pages of one test may share it. */
  readonly clock: { now: number };
  /** One entry per render: the world, size and step of the update before it. */
  readonly drawn: Drawn[] = [];
  /** The one-frame events and voice and source onsets handed to the host's updates. */
  events = 0;
  voiceOnsets = 0;
  sourceOnsets = 0;
  tickerStopped = false;
  /** How long each render takes on the page's clock. */
  renderMs = 0;
  private frameCb: (() => void) | null = null;
  private tickCb: (() => void) | null = null;

  constructor(clock: { now: number } = { now: 0 }) {
    this.clock = clock;
  }

  get now(): number {
    return this.clock.now;
  }
  set now(ms: number) {
    this.clock.now = ms;
  }

  readonly drivers: LoopDrivers = {
    now: () => this.clock.now,
    requestFrame: (cb) => {
      this.frameCb = cb;
      return 1;
    },
    cancelFrame: () => {
      this.frameCb = null;
    },
    startTicker: (cb) => {
      this.tickCb = cb;
      return () => {
        this.tickCb = null;
        this.tickerStopped = true;
      };
    },
    createHost: () => this.host(),
  };

  /** One animation frame at the clock's time. */
  frame(): void {
    this.frameCb?.();
  }

  /** One worker tick at the clock's time. */
  tick(): void {
    this.tickCb?.();
  }

  private host(): PreviewHost {
    let last: Drawn | null = null;
    return {
      attach: () => {},
      update: (f, dir, dt, _t, w, h) => {
        last = { world: dir.world.id, w, h, dt };
        this.events += f.panEvents.length;
        this.voiceOnsets += f.voices.filter((v) => v.onset).length;
        this.sourceOnsets += f.sources?.filter((s) => s.onset).length ?? 0;
      },
      render: () => {
        this.clock.now += this.renderMs;
        if (last) this.drawn.push(last);
      },
      dispose: () => {},
    };
  }
}
