// The parts of the 3D world substrate that need no WebGL context: detail scale,
// asset base, the detail budget, the pure helpers, the source reactor, the
// journey rig's cycles and pools, and the factory.
import { describe, expect, it, beforeEach, afterEach } from "vitest";
import * as THREE from "three";
import { FALLBACK_RENDER_PARAMS, noTempoBeat, WORLDS, type SourceFrame } from "@tavro/engine";
import { createDetailScale, setWorldDetail } from "../src/detail";
import { createAssetBase } from "../src/assetUrl";
import { applyDetailBudget, DETAIL_APPLIED, DETAIL_IN_ORDER, getSeenHsl, instanceDrawn, jitterGeometry, palColor, palColorOf, setSeenHsl, spreadOrder, spreadPan } from "../src/base";
import { SourceReactor } from "../src/sourceReactivity";
import { BoltPool, BurstPool, DayNight, LightningCycle, RainRig, Weather, scrollZ } from "../src/rig";
import { SeededRandom } from "../src/kits/random";
import { CityRideWorld, isStandIn, STAND_IN, THREE_WORLDS, threeWorldsModeFactory, threeWorldClass } from "../src/index";

describe("detail scale", () => {
  it.each([
    [0.05, 0.2],
    [3, 1],
    [0.5, 0.5],
    [Number.NaN, 1],
  ])("setWorldDetail(%s) stores %s", (given, stored) => {
    const d = createDetailScale();
    d.setWorldDetail(given);
    expect(d.worldDetail()).toBe(stored);
  });

  it.each([
    [900, 180],
    [2, 1],
    [0, 1],
    [72, 14],
    [1200, 240],
  ])("at detail 0.2 a count of %i scales to %i", (n, want) => {
    const d = createDetailScale();
    d.setWorldDetail(0.2);
    expect(d.scaleCount(n)).toBe(want);
  });
});

describe("asset base", () => {
  afterEach(() => {
    delete (globalThis as { __TAVRO_ASSET_BASE__?: unknown }).__TAVRO_ASSET_BASE__;
  });

  it.each([
    ["https://cdn.example/a/", "/models/fish.glb", "https://cdn.example/a/models/fish.glb"],
    ["https://cdn.example/a/", "models/fish.glb", "https://cdn.example/a/models/fish.glb"],
    ["https://cdn.example/a///", "/env/sky.hdr", "https://cdn.example/a/env/sky.hdr"],
    ["https://cdn.example/a", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["https://cdn.example/a", "DATA:text/plain,x", "DATA:text/plain,x"],
    ["https://cdn.example/a", "blob:http://x/1", "blob:http://x/1"],
    ["https://cdn.example/a", "HTTP://other/x.glb", "HTTP://other/x.glb"],
    ["", "/models/fish.glb", "/models/fish.glb"],
    [null, "models/fish.glb", "models/fish.glb"],
  ])("base %j and %j give %j", (base, path, want) => {
    const a = createAssetBase();
    a.setAssetBase(base);
    expect(a.getAssetBase().endsWith("/")).toBe(false);
    expect(a.assetUrl(path)).toBe(want);
  });

  it("takes the page global at load, and a broken global leaves it empty", () => {
    (globalThis as { __TAVRO_ASSET_BASE__?: unknown }).__TAVRO_ASSET_BASE__ = "https://g.example/x/";
    expect(createAssetBase().getAssetBase()).toBe("https://g.example/x");
    Object.defineProperty(globalThis, "__TAVRO_ASSET_BASE__", {
      configurable: true,
      get() {
        throw new Error("no");
      },
    });
    expect(createAssetBase().getAssetBase()).toBe("");
  });
});

describe("detail budget", () => {
  const points = (n: number, indexed = false) => {
    const g = new THREE.BufferGeometry();
    g.setAttribute("position", new THREE.BufferAttribute(new Float32Array(n * 3), 3));
    if (indexed) g.setIndex([0, 1, 2]);
    return g;
  };

  it("caps instances, points and line segments at 0.5 as prefixes, leaves indexed and self-scaled objects alone", () => {
    const scene = new THREE.Scene();
    const inst = new THREE.InstancedMesh(new THREE.BoxGeometry(), new THREE.MeshBasicMaterial(), 1000);
    const cloud = new THREE.Points(points(3));
    const seg6 = new THREE.LineSegments(points(6));
    const seg2 = new THREE.LineSegments(points(2));
    const indexed = new THREE.Points(points(6, true));
    const own = new THREE.Points(points(10));
    own.userData[DETAIL_APPLIED] = true;
    scene.add(inst, cloud, seg6, seg2, indexed, own);
    applyDetailBudget(scene, 0.5);
    expect(inst.count).toBe(500);
    expect(cloud.geometry.drawRange.count).toBe(2);
    expect(seg6.geometry.drawRange.count).toBe(2);
    expect(seg2.geometry.drawRange.count).toBe(2);
    expect(indexed.geometry.drawRange.count).toBe(Infinity);
    expect(own.geometry.drawRange.count).toBe(Infinity);
    // Buffers stay whole.
    expect(inst.instanceMatrix.count).toBe(1000);
    expect(cloud.geometry.getAttribute("position").count).toBe(3);
  });

  it("measures from the recorded full count, so a second application does not compound", () => {
    const inst = new THREE.InstancedMesh(new THREE.BoxGeometry(), new THREE.MeshBasicMaterial(), 1000);
    applyDetailBudget(inst, 0.5);
    applyDetailBudget(inst, 0.5);
    expect(inst.count).toBe(500);
  });

  it("draws an even spread of the instances: the drawn copy holds instances no more than ceil(full/n) apart, and follows the world's writes", () => {
    for (const [full, s] of [[20, 0.6], [22, 0.4], [137, 0.6], [1000, 0.4], [7, 0.2]] as const) {
      const inst = new THREE.InstancedMesh(new THREE.BoxGeometry(), new THREE.MeshBasicMaterial(), full);
      const m = new THREE.Matrix4();
      for (let i = 0; i < full; i++) inst.setMatrixAt(i, m.makeTranslation(0, 0, -i));
      const spread = applyDetailBudget(inst, s)[0];
      const n = inst.count;
      expect(n).toBe(Math.max(1, Math.round(full * s)));
      spread.swapIn();
      const drawn = inst.instanceMatrix;
      const z = Array.from({ length: n }, (_, j) => -drawn.array[j * 16 + 14]).sort((a, b) => a - b);
      spread.swapOut();
      expect(inst.instanceMatrix.count).toBe(full);
      expect(new Set(z).size).toBe(n);
      let gap = full - (z[n - 1] - z[0]);
      for (let k = 1; k < n; k++) gap = Math.max(gap, z[k] - z[k - 1]);
      expect(gap).toBeLessThanOrEqual(Math.ceil(full / n));
      expect(gap / full).toBeLessThanOrEqual(2 / (s * full));
      // A later write by index reaches the drawn copy at the next draw.
      const shown = spreadOrder(full, n)[n - 1];
      expect(instanceDrawn(inst, shown)).toBe(true);
      inst.setMatrixAt(shown, m.makeTranslation(5, 0, 0));
      inst.instanceMatrix.needsUpdate = true;
      spread.swapIn();
      expect(inst.instanceMatrix.array[(n - 1) * 16 + 12]).toBe(5);
      spread.swapOut();
    }
  });

  it("draws the first instances of a mesh marked to keep its order", () => {
    const inst = new THREE.InstancedMesh(new THREE.BoxGeometry(), new THREE.MeshBasicMaterial(), 10);
    inst.userData[DETAIL_IN_ORDER] = true;
    expect(applyDetailBudget(inst, 0.5)).toEqual([]);
    expect(inst.count).toBe(5);
    expect(instanceDrawn(inst, 4)).toBe(true);
    expect(instanceDrawn(inst, 5)).toBe(false);
  });

  it("at detail 1 caps nothing", () => {
    const inst = new THREE.InstancedMesh(new THREE.BoxGeometry(), new THREE.MeshBasicMaterial(), 1000);
    const cloud = new THREE.Points(points(3));
    const s = new THREE.Scene().add(inst, cloud);
    applyDetailBudget(s, 1);
    expect(inst.count).toBe(1000);
    expect(cloud.geometry.drawRange.count).toBe(Infinity);
  });
});

describe("helpers", () => {
  it.each([
    [0, 0, -0.3],
    [0, 1, 0.3 + (1 / 15) * 0.65],
    [0.03, 15, 0.95],
    [-0.03, 14, -(0.3 + (14 / 15) * 0.65)],
    [0.25, 3, 0.5],
    [-0.64, 0, -0.8],
  ])("spreadPan(%s, %i) = %s", (pan, i, want) => {
    expect(spreadPan(pan, i)).toBeCloseTo(want, 9);
  });

  it("palColor walks the hue range and wraps into 0..360", () => {
    const r = { ...FALLBACK_RENDER_PARAMS, hueBase: 350, hueRange: 40, saturation: 100, lightness: 50 };
    const hsl = { h: 0, s: 0, l: 0 };
    palColor(r, 1).getHSL(hsl, THREE.SRGBColorSpace);
    expect(hsl.h * 360).toBeCloseTo(10, 3);
    palColor(r, 0).getHSL(hsl, THREE.SRGBColorSpace);
    expect(hsl.h * 360).toBeCloseTo(330, 3);
    expect(hsl.s).toBeCloseTo(1, 3);
    expect(hsl.l).toBeCloseTo(0.5, 3);
  });

  // Grey, both halves of the lightness, every sixth of the hue circle, hues outside 0..1,
  // parts outside 0..1 and channels under the sRGB curve's linear toe.
  it.each([
    [0.3, 0, 0.4],
    [0.05, 0.85, 0.6],
    [0.13, 0.7, 0.72],
    [0.5, 1, 0.5],
    [0.62, 0.9, 0.3],
    [0.99, 0.4, 0.02],
    [1.37, 0.9, 0.55],
    [-0.2, 0.6, 0.58],
    [0.8, 1.4, 1.2],
    [0.25, -0.1, 0.7],
    [2 / 3, 0.9, 0.0001],
  ])("setSeenHsl(%s, %s, %s) is setHSL in sRGB to the bit", (h, sat, l) => {
    const want = new THREE.Color().setHSL(h, sat, l, THREE.SRGBColorSpace);
    const got = setSeenHsl(new THREE.Color(0.1, 0.2, 0.3), { h, s: sat, l });
    expect([got.r, got.g, got.b]).toEqual([want.r, want.g, want.b]);
  });

  // Grey, each channel the largest (with ties), a red above its blue and below it, and
  // channels under the sRGB curve's linear toe.
  it.each([
    [0.4, 0.4, 0.4],
    [0.9, 0.2, 0.1],
    [0.9, 0.1, 0.2],
    [0.3, 0.8, 0.05],
    [0.05, 0.3, 0.7],
    [0.6, 0.6, 0.1],
    [0.001, 0.0005, 0.002],
    [1, 0, 0.5],
  ])("getSeenHsl of (%s, %s, %s) is getHSL in sRGB to the bit", (r, g, b) => {
    const c = new THREE.Color(r, g, b);
    const want = { h: -1, s: -1, l: -1 };
    c.getHSL(want, THREE.SRGBColorSpace);
    expect(getSeenHsl(c, { h: -1, s: -1, l: -1 })).toEqual(want);
  });

  it("palColor is three's setHSL of the world's hue, saturation and lightness, to the bit", () => {
    for (const [hueBase, hueRange, saturation, lightness, t] of [
      [350, 40, 100, 50, 1], [10, 300, 70, 62, 0.37], [200, -80, 35, 20, 0.9], [120, 0, 0, 45, 0.5], [0, 720, 120, 110, 0.01],
    ]) {
      const render = { ...FALLBACK_RENDER_PARAMS, hueBase, hueRange, saturation, lightness };
      const h = (((hueBase + (t - 0.5) * hueRange) % 360) + 360) % 360;
      const want = new THREE.Color().setHSL(h / 360, saturation / 100, lightness / 100, THREE.SRGBColorSpace);
      const got = palColor(render, t, new THREE.Color(0.1, 0.2, 0.3));
      expect([got.r, got.g, got.b]).toEqual([want.r, want.g, want.b]);
    }
  });

  it("palColorOf(i, n) is palColor at i / n, to the bit", () => {
    for (const [hueBase, hueRange, saturation, lightness] of [[350, 40, 100, 50], [10, 300, 70, 62], [200, -80, 35, 20], [0, 720, 120, 110]]) {
      const render = { ...FALLBACK_RENDER_PARAMS, hueBase, hueRange, saturation, lightness };
      for (let i = 0; i < 16; i++) {
        const want = palColor(render, i / 16, new THREE.Color());
        const got = palColorOf(render, i, 16, new THREE.Color(0.1, 0.2, 0.3));
        expect([got.r, got.g, got.b], `${hueBase}/${hueRange} voice ${i}`).toEqual([want.r, want.g, want.b]);
      }
    }
  });

  it("jitterGeometry moves vertices by the position hash", () => {
    const g = new THREE.BufferGeometry();
    g.setAttribute("position", new THREE.BufferAttribute(new Float32Array([1, 2, 3, 0, 0, 0, 1, 0, 0]), 3));
    jitterGeometry(g, 0.5);
    const s = Math.sin(1 * 127.1 + 2 * 311.7 + 3 * 74.7) * 43758.5453;
    const j = 2 * (s - Math.floor(s) - 0.5);
    const p = g.getAttribute("position");
    expect(p.getX(0)).toBeCloseTo(1 + j * 0.5, 5);
    expect(p.getY(0)).toBeCloseTo(2 + j * 0.2, 5);
    expect(p.getZ(0)).toBeCloseTo(3 - j * 0.35, 5);
    expect(g.getAttribute("normal")).toBeDefined();
  });
});

const src = (id: string, o: Partial<SourceFrame> = {}): SourceFrame => ({
  id, label: id, kind: "perc", provenance: "estimated-band", confidence: 0.5, active: true, amp: 1, onset: false,
  onsetStrength: 0, pan: 0.3, brightness: 0.7, hue: 0.2, ...o,
});

describe("source reactor", () => {
  it("without sources every read is its absent value and flashes keep decaying", () => {
    const r = new SourceReactor();
    r.update({ sources: [src("kick", { onset: true, onsetStrength: 0.9 })] }, 1 / 60);
    expect(r.flash("kick")).toBeCloseTo(0.9);
    r.update({}, 0.15);
    expect(r.hasSources).toBe(false);
    expect(r.flash("kick")).toBeCloseTo(0.9 * Math.exp(-1), 6);
    expect([r.amp("kick"), r.pan("kick"), r.brightness("kick"), r.hue("kick"), r.solidity("kick"), r.active("kick")]).toEqual([0, 0, 0.5, 0, 0, false]);
    expect(r.low()).toBeCloseTo(0.9 * Math.exp(-1), 6);
  });

  it("a weak onset still flashes at 0.4; a level after one step towards 1 is about 0.21", () => {
    const r = new SourceReactor();
    r.update({ sources: [src("snare", { onset: true, onsetStrength: 0.1 })] }, 1 / 60);
    expect(r.flash("snare")).toBe(0.4);
    expect(r.amp("snare")).toBeCloseTo(0.2083, 3);
    expect(r.mid()).toBe(0.4);
    expect(r.high()).toBe(0);
  });

  it("solidity: 1 for a real stem, else 0.45 + confidence × 0.4; family reads cover stems", () => {
    const r = new SourceReactor();
    r.update({ sources: [src("drums", { provenance: "real-stem", onset: true, onsetStrength: 0.7 }), src("air", { confidence: 0.5, onset: true, onsetStrength: 0.6 })] }, 1 / 60);
    expect(r.solidity("drums")).toBe(1);
    expect(r.solidity("air")).toBeCloseTo(0.65);
    expect(r.low()).toBeCloseTo(0.7);
    expect(r.high()).toBeCloseTo(0.6);
  });

  it("beat and downbeat pulses follow the grid and decay", () => {
    const r = new SourceReactor();
    r.update({ beat: { ...noTempoBeat(), bpm: 124, confidence: 0.8, onBeat: true, onDownbeat: true, barPhase: 0.1, beatPhase: 0.4 } }, 1 / 60);
    expect([r.beatPulse(), r.downbeatPulse(), r.beatConfidence, r.barPhase, r.beatPhase]).toEqual([1, 1, 0.8, 0.1, 0.4]);
    r.update({ beat: { ...noTempoBeat(), bpm: 124, confidence: 0.8, onBeat: true } }, 0.15);
    expect(r.beatPulse()).toBe(1);
    expect(r.downbeatPulse()).toBeCloseTo(Math.exp(-1), 6);
    r.update({}, 0.1);
    expect(r.beatConfidence).toBe(0);
  });
});

describe("journey rig parts", () => {
  it.each([
    [0, 220 / 0.7],
    [1, 220 / 1.3],
  ])("at intensity %s the day lasts %s s", (intensity, len) => {
    const d = new DayNight(220);
    const dt = 0.05;
    let t = 0;
    let prev = d.phase;
    for (;;) {
      d.advance(dt, intensity);
      t += dt;
      if (d.phase < prev) break;
      prev = d.phase;
    }
    expect(t).toBeGreaterThan(len - 0.1);
    expect(t).toBeLessThan(len + 0.1);
  });

  it.each([
    [0.25, 0.08],
    [0.5, 1],
    [0, 0],
    [0.75, 0.08],
  ])("at phase %s daylight is %s", (phase, daylight) => {
    const d = new DayNight(220, phase);
    expect(d.daylight).toBeCloseTo(daylight, 6);
    expect(d.darkness).toBeCloseTo(1 - daylight, 6);
  });

  it("the sky blends between its stops", () => {
    const night = new THREE.Color(0x000000);
    const d = new DayNight(220, 0.55);
    expect(d.sky(night).getHex()).toBe(new THREE.Color(0xa5cbf0).getHex());
    d.phase = 0.1;
    expect(d.sky(night).getHex()).toBe(0);
  });

  it("weather does not change its target twice within the dwell unless re-opened", () => {
    const w = new Weather();
    let t = 0;
    const run = (sec: number, intensity: number) => {
      for (let i = 0; i < sec * 10; i++, t += 0.1) w.update(intensity, intensity, t, 0.1);
    };
    run(17, 1); // the first decision (at 0 s, storminess 0.5) holds for 18 s
    expect(w.target).toBe(0.55);
    expect(w.lastChange).toBe(0);
    run(2, 1); // storminess above 0.6 by now
    expect(w.target).toBe(1);
    const second = w.lastChange;
    expect(second).toBeGreaterThan(18);
    run(10, 0); // storminess falls below 0.38, but the dwell has not passed
    expect(w.storminess).toBeLessThan(0.38);
    expect(w.target).toBe(1);
    expect(w.lastChange).toBe(second);
    w.reopen();
    run(0.1, 0);
    expect(w.target).toBe(0);
  });

  it("a storm needs rain above 0.55, and lightning never strikes without one", () => {
    const l = new LightningCycle();
    for (let t = 0; t < 100; t += 0.5) {
      l.update(1, 1, 0.6, t);
      expect(l.struck).toBe(false);
    }
    const w = new Weather({ rainStart: 1 });
    w.update(1, 1, 0, 0);
    expect(w.storm).toBeCloseTo(1, 9);
  });

  it("a strike flashes with a second stroke and is over after 1 s", () => {
    const l = new LightningCycle();
    l.prime();
    expect(l.update(0.6, 0, 0.7, 50)).toBe(1);
    expect(l.struck).toBe(true);
    expect(l.update(0, 0, 0.7, 50.2)).toBeCloseTo(Math.exp(-0.2 / 0.07) + 0.7 * Math.exp(-0.06 / 0.09), 6);
    expect(l.update(0, 0, 0.7, 51.01)).toBe(0);
    // Within 28 s a medium hit does not strike again; a loud one after 9 s does.
    l.update(0.6, 0, 0.7, 60);
    expect(l.struck).toBe(false);
    l.update(0.9, 0.6, 0.7, 60);
    expect(l.struck).toBe(true);
  });

  it("bolts: a second strike within a bolt's life takes another bolt; with all six alive nothing is drawn", () => {
    const pool = new BoltPool(new THREE.Scene(), new THREE.Texture());
    expect(pool.strike(0, -80)).toBe(true);
    pool.update(0.2);
    expect(pool.strike(5, -90)).toBe(true);
    expect(pool.bolts.filter((b) => b.alive).map((b) => pool.bolts.indexOf(b))).toEqual([0, 1]);
    for (let i = 0; i < 4; i++) expect(pool.strike(i, -100)).toBe(true);
    expect(pool.strike(9, -100)).toBe(false);
    expect(pool.alive).toBe(6);
    pool.update(0.3); // the first is past 0.45 s
    expect(pool.alive).toBe(5);
    expect(pool.strike(9, -100)).toBe(true);
  });

  it("a burst on a still-fading emitter restarts it at once", () => {
    const pool = new BurstPool(new THREE.Scene(), new THREE.Texture(), 2, 10);
    const p = { color: 0xff0000, lateral: 1, up: 4 };
    pool.burst(0, 0, 0, 0, p);
    pool.update(0.8);
    expect(pool.idle(0)).toBe(false);
    pool.burst(0, 1, 2, 3, p);
    expect(pool.ageOf(0)).toBe(0);
    const pos = pool.points.geometry.getAttribute("position");
    expect([pos.getX(0), pos.getY(0), pos.getZ(0)]).toEqual([1, 2, 3]);
    expect(pool.idle(1)).toBe(true);
    pool.update(1.5);
    expect(pool.idle(0)).toBe(true);
    expect(pos.getY(0)).toBe(-40);
  });

  it.each([
    [0.005, 0.005, false],
    [0.005, 1, true],
    [1, 0.005, true],
  ])("rain with amount %s and opacity factor %s is visible: %s", (amount, mul, visible) => {
    const rain = new RainRig(new THREE.Scene(), { count: 10 });
    const before = Array.from(rain.lines.geometry.getAttribute("position").array);
    rain.update(0.1, 1, amount, 0, 0, mul);
    expect(rain.lines.visible).toBe(visible);
    const after = Array.from(rain.lines.geometry.getAttribute("position").array);
    expect(after.some((v, i) => v !== before[i])).toBe(visible);
  });

  it("rain recycles its drops across its box without drawing on Math.random, the same drops for the same build", () => {
    const build = () => {
      // The page's generator seeded, as the world rig seeds it before a world is built.
      const seeded = new SeededRandom(7);
      const random = Math.random;
      Math.random = () => seeded.next();
      try {
        return new RainRig(new THREE.Scene(), { count: 40, width: 36, depth: 50 });
      } finally {
        Math.random = random;
      }
    };
    const [a, b] = [build(), build()];
    const random = Math.random;
    let draws = 0;
    Math.random = () => {
      draws++;
      return random();
    };
    try {
      // Each step drops every drop below the ground, so every drop is recycled each time.
      for (let k = 0; k < 3; k++) {
        a.update(3, 0, 1, 0, 0);
        b.update(3, 0, 1, 0, 0);
      }
    } finally {
      Math.random = random;
    }
    expect(draws).toBe(0);
    const pa = Array.from(a.lines.geometry.getAttribute("position").array);
    expect(pa).toEqual(Array.from(b.lines.geometry.getAttribute("position").array));
    for (let i = 0; i < pa.length; i += 6) {
      expect(Math.abs(pa[i])).toBeLessThanOrEqual(18);
      expect(pa[i + 1]).toBeGreaterThanOrEqual(12);
      expect(pa[i + 1]).toBeLessThanOrEqual(18);
      expect(pa[i + 2]).toBeGreaterThanOrEqual(6 - 50);
      expect(pa[i + 2]).toBeLessThanOrEqual(6);
    }
  });

  it("scrollZ wraps back by the span past the limit", () => {
    const item = { position: new THREE.Vector3(0, 0, 9) };
    expect(scrollZ(item, 2, 10, 504)).toBe(true);
    expect(item.position.z).toBe(-493);
    expect(scrollZ(item, 2, 10, 504)).toBe(false);
  });
});

describe("3D world factory", () => {
  const world = (o: Partial<(typeof WORLDS)[number]>) => ({ ...WORLDS.find((w) => w.id === "night-drive-3d")!, ...o });

  // A catalogue world whose own class is not built yet (worlds get built one by one).
  const unbuilt = WORLDS.find((w) => w.mode === "three" && w.threeId !== undefined && !THREE_WORLDS.has(w.threeId))?.threeId;

  it.each<[string | undefined, boolean]>([
    ["cityride", true],
    ...(unbuilt !== undefined ? [[unbuilt, false] as [string, boolean]] : []),
    ["no-such", false],
    [undefined, false],
  ])("threeId %s draws as Night Drive 3D (own class: %s)", (threeId, own) => {
    const m = threeWorldsModeFactory(world({ threeId }));
    expect(m).toBeInstanceOf(CityRideWorld);
    expect(threeWorldClass(threeId).own).toBe(own);
    // The thumbnail store reads the mark through the symbol registry.
    expect(isStandIn(m)).toBe(!own);
    expect((m as unknown as Record<symbol, unknown>)[Symbol.for("tavro.standIn")] === true).toBe(!own);
    expect(STAND_IN).toBe(Symbol.for("tavro.standIn"));
  });

  it("a shader world gets the engine's shader mode; two calls give two instances", () => {
    const shader = WORLDS.find((w) => w.mode === "shader")!;
    const m = threeWorldsModeFactory(shader);
    expect(m.id).toBe("shader");
    const a = threeWorldsModeFactory(world({}));
    const b = threeWorldsModeFactory(world({}));
    expect(a).not.toBe(b);
    expect((a as CityRideWorld).scene).not.toBe((b as CityRideWorld).scene);
  });
});

// Keeps the page-wide detail of other test files untouched.
beforeEach(() => setWorldDetail(1));
