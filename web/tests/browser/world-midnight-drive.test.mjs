// Midnight Drive: the world contract, then its edge cases read through its probe.
import { test, describe, after } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "midnight-drive",
  counts: {
    glass: 3, brick: 3, office: 3, shopFronts: 6, roofBoxes: 6, towerTops: 3, dashes: 7, curbs: 35, slabs: 35, crossingBars: 5, pines: 14, rain: 280, geyser: 9,
  },
  black: false,
});

const ID = "midnight-drive";
const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

describe("Midnight Drive", () => {
  let page;
  worldPage((p) => (page = p));

  const SOURCE_LAYER = ["driveFlash", "kick", "bassGlow", "airSparkle", "beatPump"];

  test("silence at intensity 0: no window lights, speed 12, signals cycle, traffic moves; day from about 97 s, full by 142 s", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      // The tracker's averages start at 0, so even silence reads as a shift at 20 s; without
      // any section change the set pieces run on their overdue timers alone.
      rig.scriptSections([]);
      const colours = [];
      const phases = [];
      let carZ0 = null;
      let carMoved = false;
      const trainX = [];
      // Through the first 40 s: each signal's colour and phase once a second, the train every step.
      for (let s = 0; s < 40; s++) {
        let p;
        if (s >= 34) {
          for (let k = 0; k < 60; k++) {
            p = rig.run(1, { renderEvery: 600, last: false }).probe;
            if (p.trainProgress >= 0) trainX.push(p.trainX);
          }
        } else p = rig.run(60, { renderEvery: 600 }).probe;
        colours.push(p.signalColour);
        phases.push(p.signalPhase);
        if (carZ0 === null) carZ0 = p.carZ;
        else if (p.carZ.some((z, i) => z !== carZ0[i])) carMoved = true;
      }
      const early = rig.probe();
      const before = rig.run(95 * 60 - rig.time * 60, { renderEvery: 1200 }).probe;
      const after = rig.run(5 * 60, { renderEvery: 300 }).probe;
      const full = rig.run(143 * 60 - 100 * 60, { renderEvery: 1200 }).probe;
      rig.stop();
      return { colours, phases, carMoved, trainX, early, before, after, full };
    });
    const { early, before, after, full } = r;
    assert.equal(early.speed, 12);
    assert.deepEqual(early.aptEnv, new Array(16).fill(0));
    assert.ok(r.carMoved, "traffic moves");
    assert.ok(early.dist > 300, `dist ${early.dist}`);
    // Set pieces in silence: the first emergency vehicle at 30 s, the first train at 35 s.
    assert.ok(near(early.lastSentAt, 30, 0.05), `vehicle at ${early.lastSentAt}`);
    assert.deepEqual(early.sentKinds, ["police"]);
    assert.ok(near(early.lastTrainAt, 35, 0.05), `train at ${early.lastTrainAt}`);
    assert.equal(early.trainProgress, -1, "the crossing is over by 40 s");
    assert.ok(near(r.trainX[0], -92, 1) && near(r.trainX.at(-1), 92, 1), `train from ${r.trainX[0]} to ${r.trainX.at(-1)}`);
    assert.ok(near(r.trainX.length / 60, 4.2, 0.05), `crossing ${r.trainX.length / 60} s`);
    assert.deepEqual(early.pieceAmp, new Array(16).fill(0), "pieces show only their base glow");
    assert.equal(early.gate, 1);
    // Then at most 70 s and 55 s apart.
    assert.equal(full.vehiclesSent, 2);
    assert.ok(near(full.lastSentAt, 100, 0.05), `second vehicle at ${full.lastSentAt}`);
    assert.equal(full.trainRuns, 2);
    assert.ok(near(full.lastTrainAt, 90, 0.05), `second train at ${full.lastTrainAt}`);
    assert.ok(near(full.gate, 0.4), `daylight gate ${full.gate}`);
    assert.equal(early.biomeTarget, 0);
    // Green 6 s, amber 1.5 s, red 6 s from each signal's own phase.
    for (let s = 0; s < r.colours.length; s++) {
      for (let c = 0; c < 2; c++) {
        const ph = r.phases[s][c];
        assert.equal(r.colours[s][c], ph < 6 ? 0 : ph < 7.5 ? 1 : 2);
      }
    }
    for (let c = 0; c < 2; c++) assert.deepEqual([...new Set(r.colours.map((x) => x[c]))].sort(), [0, 1, 2], `signal ${c} runs its cycle`);
    assert.equal(before.daylight, 0, "still night at 95 s");
    assert.ok(after.daylight > 0 && after.daylight < 0.5, `dawn by 100 s (${after.daylight})`);
    assert.ok(near(full.daylight, 1), `full day at 143 s (${full.daylight})`);
    for (const g of full.windowGlow) assert.ok(near(g, 0.68 * 0.18), `window glow ${g}`);
    assert.equal(full.lampCone, 0);
    assert.equal(full.lampPool, 0);
    assert.ok(before.windowGlow[0] > 0.6);
  });

  test("without sources the source layer is 0 and kick waves come from voices 0 to 2, at most one per 320 units", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 4, scenario: {} });
      const out = rig.run(1200, { renderEvery: 600, track: [...track, "kickWaveZ"] });
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    assert.ok(r.probe.kickWaves >= 2, `waves ${r.probe.kickWaves}`);
    // 20 s at 170 units/s: a wave at most every 320 units.
    assert.ok(r.probe.kickWaves <= Math.floor((20 * 170) / 320) + 1, `waves ${r.probe.kickWaves}`);
  });

  test("with sources and bpm 0: drive flash and beat pump stay 0, kick, bass glow and air sparkle act", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 5, scenario: { sources: "groove", noBeat: true } });
      const out = rig.run(600, { renderEvery: 300, track });
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    assert.equal(r.max.driveFlash, 0);
    assert.equal(r.max.beatPump, 0);
    assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
    assert.ok(r.max.bassGlow > 0.05, `bass glow ${r.max.bassGlow}`);
    assert.ok(r.max.airSparkle >= 0.4, `air sparkle ${r.max.airSparkle}`);
  });

  test("a drop rearranges the windows and turns every signal green; the outskirts wait 40 s, then buildings wrap in collapsed", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 50, kind: "drop" },
      ];
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 6, scenario: { sections } });
      const until = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 1200 }).probe;
      const pre = until(24);
      // Step a frame at a time across the first drop.
      let first = null;
      for (let i = 0; i < 8 * 60 && !first; i++) {
        const p = rig.run(1, { renderEvery: 1200, last: false }).probe;
        if (p.facadeVariant !== pre.facadeVariant) first = p;
      }
      const t40 = until(40);
      let flip = null;
      let next = null;
      for (let i = 0; i < 20 * 60 && !flip; i++) {
        const p = rig.run(1, { renderEvery: 1200, last: false }).probe;
        if (p.biomeTarget === 1) {
          flip = p;
          next = rig.run(1, { renderEvery: 1200, last: false }).probe;
        }
      }
      const later = until(80);
      rig.stop();
      return { pre, first, t40, flip, next, later };
    });
    assert.equal(r.pre.facadeVariant, 0);
    assert.ok(r.first, "the drop came");
    assert.equal(r.first.facadeVariant, 1);
    assert.deepEqual(r.first.windowMapIndex, [1, 1, 1]);
    assert.deepEqual(r.first.signalPhase, [0, 0]);
    assert.deepEqual(r.first.signalColour, [0, 0]);
    assert.equal(r.first.biomeTarget, 0, "no outskirts in the first 40 s");
    assert.equal(r.t40.biomeTarget, 0);
    assert.ok(r.flip, "the second drop flips the biome");
    assert.equal(r.flip.facadeVariant, 2);
    const step = Math.min(1, (1.6 * (r.next.speed / 60)) / 520);
    assert.ok(near(r.next.biomeMix, r.flip.biomeMix + (1 - r.flip.biomeMix) * step, 1e-9), `mix ${r.flip.biomeMix} → ${r.next.biomeMix}`);
    // By 80 s buildings have wrapped in as outskirts and stand collapsed.
    let collapsed = 0;
    r.later.buildingBiomes.forEach((list, k) =>
      list.forEach((b, i) => {
        if (b === 1) {
          collapsed++;
          assert.ok(near(r.later.buildingCollapse[k][i], 0.001, 1e-6), `kind ${k} building ${i} scale ${r.later.buildingCollapse[k][i]}`);
        }
      }),
    );
    assert.ok(collapsed > 0, "some buildings wrapped in as outskirts");
    assert.ok(r.later.pinesShown > 0);
  });

  test("drops fed to the world: vehicles in turn unless the next is on the road, the geyser on an odd count, the searchlight lock", async () => {
    const DROPS = [2, 2.5, 3, 3.5, 20];
    const r = await page.evaluate(async (drops) => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 8, scenario: {} });
      rig.scriptSections(drops.map((at) => ({ at, kind: "drop" })));
      const after = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60) + 1, { renderEvery: 1200 }).probe;
      const pick = (p) => ({
        sent: p.vehiclesSent, kinds: p.sentKinds, active: p.vehicleActive, geyser: p.geyser, bursts: p.geyserBursts, burstZ: p.lastBurstZ,
        lock: p.lock, counter: p.emergencyCounter, trainRuns: p.trainRuns,
      });
      const out = {};
      for (const at of drops) {
        out[at] = pick(after(at));
        if (at === 3.5) out.lockLater = after(4.5).lock;
      }
      rig.stop();
      return out;
    }, DROPS);
    assert.deepEqual(r[2].kinds, ["police"]);
    assert.ok(r[2].geyser > 0.99, "one vehicle sent: odd, the geyser");
    assert.equal(r[2].bursts, 1);
    assert.ok(r[2].burstZ > -208 && r[2].burstZ < 8, `burst at z ${r[2].burstZ}`);
    assert.ok(r[2].lock > 0.99);
    assert.equal(r[2].trainRuns, 1, "a section change starts the train");
    assert.deepEqual(r[2.5].kinds, ["police", "ambulance"]);
    assert.ok(r[2.5].geyser < 0.9, "two sent: even, no new geyser");
    assert.deepEqual(r[3].kinds, ["police", "ambulance", "fire"]);
    assert.ok(r[3].geyser > 0.99);
    // The police car, next in turn, is still on the road: none is sent, the count stays, the parity repeats.
    assert.equal(r[3.5].sent, 3);
    assert.deepEqual(r[3.5].active, [true, true, true]);
    assert.ok(r[3.5].geyser > 0.99, "the geyser again");
    assert.ok(r[3.5].counter < 0.05, "the overdue counter resets either way");
    assert.ok(near(r.lockLater, Math.exp(-1 / 3), 0.02), `lock after 1 s ${r.lockLater}`);
    assert.deepEqual(r[20].kinds, ["police", "ambulance", "fire", "police"]);
    assert.ok(r[20].geyser < 0.05, "four sent: even, no geyser");
  });

  test("a billboard's voice flashing on every frame switches its text at most every 2.5 s, the offset advancing by 0.31", async () => {
    const r = await page.evaluate(async () => {
      const start = await rig.start({ id: "midnight-drive", detail: 0.2, seed: 9, scenario: { music: "silence", hammer: [4] } });
      const end = rig.run(600, { renderEvery: 600 }).probe;
      rig.stop();
      return { start, end };
    });
    const n = r.end.boardSwitches[0];
    assert.ok(n >= 3 && n <= 4, `switches in 10 s: ${n}`);
    assert.deepEqual(r.end.boardSwitches.slice(1), [0, 0, 0]);
    const o = (r.start.boardOffset[0] + n * 0.31) % 1;
    assert.ok(near(r.end.boardOffset[0], o, 1e-5), `offset ${r.end.boardOffset[0]} vs ${o}`);
    assert.equal(r.end.boardText[0], Math.floor(6 * r.end.boardOffset[0]));
  });

  test("in daylight the pieces dim to the 0.4 gate and still respond; the signs are lettered in the display face", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 10, scenario: {} });
      rig.world.rig.day.phase = 0.5;
      const p = rig.run(120, { renderEvery: 120 }).probe;
      const end = performance.now() + 600_000;
      let signs = await rig.signHashes("MOTEL");
      while (!(signs.loaded && signs.world === signs.changa) && performance.now() < end) {
        await new Promise((res) => setTimeout(res, 50));
        signs = await rig.signHashes("MOTEL");
      }
      rig.stop();
      return { p, signs };
    });
    const { p, signs } = r;
    assert.ok(near(p.gate, 0.4), `gate ${p.gate}`);
    p.pieceFlash.forEach((f, i) => assert.ok(near(f, 0.4 * p.vFlash[i], 1e-6), `piece ${i} flash ${f}`));
    assert.ok(Math.max(...p.pieceAmp) > 0.05, "the pieces still respond");
    assert.ok(Math.max(...p.pieceAmp) <= 0.4);
    assert.ok(signs.loaded, "the display face loaded");
    assert.equal(signs.world, signs.changa, "the world's sign is painted in the display face");
    assert.notEqual(signs.world, signs.fallback, "and differs from the fallback face");
  });

  // 0.4 and 0.9 round the shop slots' share and each kind's share of buildings apart.
  for (const detail of [0.2, 0.4, 0.5, 0.9]) {
    test(`detail ${detail}: nothing stands where no building is drawn, and every drawn brick or office building has its shop front`, async () => {
      const r = await page.evaluate(async (detail) => {
        await rig.start({ id: "midnight-drive", detail, seed: 7, scenario: {} });
        const seen = new Set();
        const bare = new Set();
        let shown = 0;
        for (let s = 0; s < 6; s++) {
          const p = rig.run(300, { renderEvery: 300 }).probe;
          for (const f of p.floating) seen.add(f);
          for (const b of p.bare) bare.add(b);
          shown += p.aptShown;
        }
        rig.stop();
        return { floating: [...seen], bare: [...bare], shown };
      }, detail);
      assert.deepEqual(r.floating, []);
      assert.deepEqual(r.bare, []);
    });
  }

  test("detail 0.2: the first crossing keeps its bars and the second crossing disappears", async () => {
    const z = await page.evaluate(async () => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 1, width: 64, height: 36, scenario: { music: "silence" } });
      rig.run(1);
      const m = rig.world.zebraMesh;
      let drawn = null;
      m.onBeforeRender = () => {
        const a = m.instanceMatrix.array;
        drawn = Array.from({ length: m.count }, (_, j) => a[j * 16 + 14]);
      };
      rig.run(1);
      rig.stop();
      return drawn;
    });
    assert.equal(z.length, 5);
    assert.ok(Math.max(...z) - Math.min(...z) < 1, `the drawn bars stand at one crossing: z ${z}`);
  });
});
