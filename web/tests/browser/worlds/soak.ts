// The show's own path over every application world on one page: the visual host fed by a
// world rotation over `appWorlds()` (in order, no shuffle), pre-warming what the rotation
// names, on the demo groove and virtual time. It watches what a long show wears out: live
// WebGL contexts against the slots in play, each 3D world's GPU memory on its first and
// later visits, renderer failures, and which worlds the rotation names.

import * as THREE from "three";
import { VisualHost, WorldRotation, type DirectorState, type VisualMode } from "@tavro/engine";
import * as W3 from "@tavro/worlds-three";
import { appWorlds, registerAppWorlds } from "../../../src/worlds";
import { ScenarioPlayer } from "./scenarios";

export interface SoakOptions {
  width: number;
  height: number;
  detail: number;
  holdSec: number;
  fadeSec: number;
  /** Draw every k-th step (the host updates every step, so fades and the rotation run on). */
  renderEvery: number;
  /** Give the page a turn every k-th step, so builds, compiles and file loads go on. */
  yieldEvery: number;
  /** Steps after a world's slot appears from which its GPU memory is read, once it has settled. */
  memoryAt: number;
}

interface SlotView {
  mode: VisualMode & { renderer?: { info: { memory: { geometries: number; textures: number } } } | null };
  world: { id: string; mode: string };
}

type GL = WebGLRenderingContext | WebGL2RenderingContext;

/** Every WebGL context the page makes, weakly held, so a context given up but not yet collected still counts. */
const contexts: WeakRef<GL>[] = [];
let watching = false;

function watchContexts(): void {
  if (watching) return;
  watching = true;
  const seen = new WeakSet<object>();
  for (const proto of [HTMLCanvasElement.prototype, OffscreenCanvas.prototype] as { getContext: (...a: unknown[]) => unknown }[]) {
    const original = proto.getContext;
    proto.getContext = function (this: unknown, ...args: unknown[]) {
      const ctx = original.apply(this, args) as GL | null;
      if (ctx && (args[0] === "webgl" || args[0] === "webgl2") && !seen.has(ctx)) {
        seen.add(ctx);
        contexts.push(new WeakRef(ctx));
      }
      return ctx;
    };
  }
}

function liveContexts(): number {
  let n = 0;
  for (let i = contexts.length - 1; i >= 0; i--) {
    const gl = contexts[i].deref();
    if (!gl) contexts.splice(i, 1);
    else if (!gl.isContextLost()) n++;
  }
  return n;
}

/**
 * A world is settled once it is ready and its probe names no file still on the way
 * ("pending" or "loading"): a model that arrives later adds its geometries then.
 */
function settled(mode: SlotView["mode"]): boolean {
  if ((mode as { isReady?: boolean }).isReady === false) return false;
  const probe = (mode as { probe?: () => Record<string, unknown> }).probe?.() ?? {};
  return !Object.values(probe).some((v) => v === "pending" || v === "loading");
}

/**
 * Draws the whole scene once, hidden and off-screen objects included, so the renderer holds
 * every geometry and texture the world has: what it has drawn so far depends on the music
 * and the set pieces of that visit, what it holds does not (unless it leaks).
 */
function uploadWhole(mode: SlotView["mode"]): void {
  const m = mode as unknown as {
    scene?: THREE.Scene;
    camera?: THREE.Camera;
    renderer?: THREE.WebGLRenderer | null;
    composer?: { render: (dt: number) => void } | null;
  };
  if (!m.scene || !m.camera || !m.renderer) return;
  const saved: [THREE.Object3D, boolean, boolean][] = [];
  m.scene.traverse((o) => {
    saved.push([o, o.visible, o.frustumCulled]);
    o.visible = true;
    o.frustumCulled = false;
  });
  m.renderer.render(m.scene, m.camera);
  // The passes' full-screen triangle is one geometry for the whole page: any world's composer
  // given up frees it in every renderer, which uploads it again at its next composed frame.
  m.composer?.render(0);
  for (const [o, visible, culled] of saved) {
    o.visible = visible;
    o.frustumCulled = culled;
  }
}

/**
 * The distinct geometries the world's own scene holds. Some worlds draw their make-up anew at
 * each build (a kelp clump of five to nine blades, one to three rocks to a boulder), so two
 * visits may rightly hold different numbers; what the renderer holds beyond its scene must
 * not differ.
 */
function sceneGeometries(mode: SlotView["mode"]): number {
  const scene = (mode as unknown as { scene?: THREE.Scene }).scene;
  if (!scene) return 0;
  const seen = new Set<THREE.BufferGeometry>();
  scene.traverse((o) => {
    const g = (o as THREE.Mesh).geometry;
    if (g) seen.add(g);
  });
  return seen.size;
}

export interface MemoryReading {
  geometries: number;
  textures: number;
  /** Distinct geometries in the world's scene at the reading. */
  sceneGeometries: number;
}

export class Soak {
  private host: VisualHost | null = null;
  private rotation: WorldRotation | null = null;
  private player = new ScenarioPlayer({});
  private out: HTMLCanvasElement | null = null;
  private opts: SoakOptions | null = null;
  private step = 0;
  private lastNext: string | null = null;
  private slotBorn = new Map<string, number>();
  private sampled = new Set<string>();
  /** Per 3D world, its memory at `memoryAt` steps on each visit. */
  visits = new Map<string, MemoryReading[]>();
  named = new Set<string>();
  errors: string[] = [];
  /** Steps where live contexts exceeded the slots plus the output's chain. */
  overContexts: { step: number; live: number; slots: number }[] = [];
  maxLive = 0;
  maxSlots = 0;

  async start(o: SoakOptions): Promise<{ pool: string[]; threeCount: number }> {
    watchContexts();
    registerAppWorlds();
    await document.fonts.load("700 46px Changa");
    W3.setWorldDetail(o.detail);
    W3.setLowEnd(false);
    W3.setAssetBase("");
    this.opts = o;
    const pool = appWorlds();
    this.rotation = new WorldRotation({ pool, shuffle: false, holdSec: o.holdSec, transitionSec: o.fadeSec });
    this.host = new VisualHost({
      modeFactory: W3.threeWorldsModeFactory,
      onModeError: (key, err) => this.errors.push(`${key}: ${err instanceof Error ? err.message : String(err)}`),
    });
    const out = document.createElement("canvas");
    out.width = o.width;
    out.height = o.height;
    document.body.appendChild(out);
    this.out = out;
    this.host.attach(out);
    return { pool: pool.map((w) => w.id), threeCount: pool.filter((w) => w.mode === "three").length };
  }

  /**
   * One lap of the rotation: the show runs until the rotation begins its cross-fade back into
   * the first world of its list, so every lap ends in the same state (the last world on screen,
   * the first one built ahead and now fading in) and the two laps' readings compare alike.
   */
  async lap(): Promise<{ step: number; steps: number }> {
    const first = appWorlds()[0].id;
    const from = this.step;
    // The first world stays the next one for the whole cross-fade: the lap ends where it becomes it.
    let before = this.lastNext;
    await this.run(Number.POSITIVE_INFINITY, (dir) => {
      const next = dir.nextWorld?.id ?? null;
      const entering = next === first && before !== first;
      before = next;
      return entering;
    });
    return { step: this.step, steps: this.step - from };
  }

  /** `steps` more steps of the show, or fewer if `until` holds after a step. */
  async run(steps: number, until?: (dir: DirectorState) => boolean): Promise<{ step: number }> {
    const host = this.host!;
    const rotation = this.rotation!;
    const o = this.opts!;
    const slots = (host as unknown as { slots: Map<string, SlotView> }).slots;
    for (let i = 0; i < steps; i++) {
      const t = this.step / 60;
      const frame = this.player.frame(t);
      const dir = rotation.update(frame, 1 / 60);
      for (const w of [dir.world, dir.nextWorld, dir.prewarmWorld]) if (w) this.named.add(w.id);
      host.update(frame, dir, 1 / 60, t, o.width, o.height);
      if (this.step % o.renderEvery === 0) host.render();

      for (const key of this.slotBorn.keys()) {
        if (!slots.has(key)) {
          this.slotBorn.delete(key);
          this.sampled.delete(key);
        }
      }
      for (const [key, slot] of slots) {
        const born = this.slotBorn.get(key);
        if (born === undefined) this.slotBorn.set(key, this.step);
        else if (this.step - born >= o.memoryAt && !this.sampled.has(key) && slot.world.mode === "three" && slot.mode.renderer && settled(slot.mode)) {
          this.sampled.add(key);
          uploadWhole(slot.mode);
          const { geometries, textures } = slot.mode.renderer.info.memory;
          const list = this.visits.get(slot.world.id) ?? [];
          list.push({ geometries, textures, sceneGeometries: sceneGeometries(slot.mode) });
          this.visits.set(slot.world.id, list);
        }
      }
      const live = liveContexts();
      this.maxLive = Math.max(this.maxLive, live);
      this.maxSlots = Math.max(this.maxSlots, slots.size);
      if (live > slots.size + 1 && this.overContexts.length < 20) this.overContexts.push({ step: this.step, live, slots: slots.size });

      this.step++;
      this.lastNext = dir.nextWorld?.id ?? null;
      if (this.step % o.yieldEvery === 0) await new Promise((r) => setTimeout(r, 0));
      if (until?.(dir)) break;
    }
    return { step: this.step };
  }

  report(): {
    errors: string[];
    named: string[];
    visits: Record<string, MemoryReading[]>;
    overContexts: { step: number; live: number; slots: number }[];
    maxLive: number;
    maxSlots: number;
  } {
    return {
      errors: this.errors.slice(),
      named: [...this.named],
      visits: Object.fromEntries(this.visits),
      overContexts: this.overContexts.slice(),
      maxLive: this.maxLive,
      maxSlots: this.maxSlots,
    };
  }

  stop(): number {
    this.host?.dispose();
    this.host = null;
    this.out?.remove();
    this.out = null;
    return liveContexts();
  }
}
