// Source Code: Subway: the world contract, then its ride cycle, drops and source layer read
// through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "source-subway",
  counts: { motes: 40, rain: 26, panels: 16, bays: 17, pillars: 14, cars: 4, pieces: 16, riders: 5 },
  black: false,
});

const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} vs ${b}`);
const nearPose = (cam, pose, eps, what) => cam.forEach((v, k) => near(v, pose[k], eps, `${what} ${"xyz"[k]}`));
const PLATFORM = [-2.2, 2, 10];
const SEAT = [4.2, 2.0, 22];
// Base glow of each piece in silence (emissive of the first lit part; opacity for 14 and 15).
const BASE_E = [0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.18, 0.3, 0.18, 0.2, 0.2, 0.3, 0.18, 0.18];

describe("Source Code: Subway", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: the 27.4 s ride cycle, camera poses, door chime on a section change, rain and drift go on, base glows", async () => {
    const r = await page.evaluate(async () => {
      const first = await rig.start({ id: "source-subway", detail: 0.2, seed: 2, scenario: { music: "silence", sections: [{ at: 25, kind: "drop" }] } });
      const until = (sec, track) => rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 900, track });
      const src = ["bassGlow", "snare", "hats", "kick", "lowHit"];
      const out = { first, step1: rig.run(1, { renderEvery: 1 }).probe };
      out.arrive = until(2, src);
      out.board = until(5.6).probe;
      out.ride = until(13.7).probe;
      out.beforeChange = until(24, ["chime"]);
      out.change = until(26, ["chime"]);
      out.alight = until(27).probe;
      out.again = until(27.6).probe;
      rig.stop();
      return out;
    });
    const { first, step1 } = r;
    assert.equal(first.katakana, true, "katakana draw as letters, not the missing-glyph box");
    assert.equal(first.phase, "arrive");
    assert.equal(first.trainHead, -150);
    nearPose(first.camera, PLATFORM, 1e-9, "camera at build");
    assert.equal(step1.phase, "arrive");
    near(step1.trainHead, -150, 0.05, "train head after one step");
    nearPose(step1.camera, PLATFORM, 0.05, "camera after one step");
    assert.deepEqual(step1.cars.map((z) => z - step1.trainHead), [-7, -21, -35, -49]);

    // Arrive 4 s, board 3.2 s (doors wide open mid-board), ride 13 s with the camera in the seat.
    const a = r.arrive.probe;
    assert.equal(a.phase, "arrive");
    assert.ok(a.trainHead > -150 && a.trainHead < 26);
    assert.equal(r.board.phase, "board");
    assert.equal(r.board.trainHead, 26);
    near(r.board.doorsOpen, 1, 1e-9, "doors mid-board");
    near(r.board.doorLeaf, 0.08, 1e-9, "door leaves narrowed");
    assert.equal(r.ride.phase, "ride");
    assert.equal(r.ride.inside, 1);
    assert.equal(r.ride.doorsOpen, 0);
    assert.ok(r.ride.motion > 0.99, `full speed mid-ride (${r.ride.motion})`);
    nearPose(r.ride.camera, SEAT, 0.12, "camera mid-ride");
    // The train stands still during the ride; the station streams past instead.
    assert.equal(r.ride.trainHead, 26);
    assert.ok(r.ride.envMove > (0.5 + 22 * 0.99) / 60 - 1e-9, `station drift ${r.ride.envMove}`);
    assert.equal(r.alight.phase, "depart");
    assert.ok(r.alight.trainHead > 26);
    // 27.4 s later the cycle begins again with a new arrival.
    assert.equal(r.again.phase, "arrive");
    assert.ok(r.again.phaseT < 0.25 && r.again.trainHead < -145, `new arrival at ${r.again.trainHead}`);
    nearPose(r.again.camera, PLATFORM, 0.1, "camera back on the platform");

    // The section change rings the chime (1, decaying with 0.5 s).
    assert.equal(r.beforeChange.max.chime, 0);
    assert.equal(r.change.max.chime, 1);
    const since = -0.5 * Math.log(r.change.probe.chime);
    assert.ok(since > 0 && since < 1, `chime rang ${since} s before 26 s`);
    near(r.alight.chime / r.change.probe.chime, Math.exp(-1 / 0.5), 1e-6, "chime decay over 1 s");

    // Rain falls and the station drifts in silence; no sources keeps the source reads at 0.
    r.again.rainScroll.forEach((v, i) => assert.ok(v > r.ride.rainScroll[i] && r.ride.rainScroll[i] > 0, `rain column ${i}`));
    assert.notDeepEqual(r.again.bays, r.board.bays);
    for (const k of ["bassGlow", "snare", "hats", "kick", "lowHit"]) assert.equal(r.arrive.max[k], 0, k);
    // Figures and pieces show their base glow.
    const p = r.again;
    BASE_E.forEach((e, i) => near(p.pieces[i].e, e, 1e-9, `piece ${i}`));
    near(p.pieces[14].o, 0.12, 1e-9, "paper sheets");
    assert.ok([0.12, 0.024].some((o) => Math.abs(p.pieces[15].o - o) < 1e-9), `cursor ${p.pieces[15].o}`);
    p.riders.forEach((rd, k) => {
      assert.equal(rd.voice, (3 * k) % 16);
      near(rd.e, 0.25, 1e-9, `rider ${k}`);
    });
    p.pieces.forEach((pc, i) => assert.ok(pc.baseX <= -1.6 && pc.baseX >= -10, `piece ${i} at x ${pc.baseX}`));
  });

  test("drops alternate: the rain freezes for about 0.84 s then races, then a glitch jitters and paints the air pale; no sources: low hit from voices 0…2, downbeat flash from the grid", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "source-subway", detail: 0.2, seed: 4, scenario: { sections: [{ at: 25, kind: "drop" }, { at: 55, kind: "drop" }] } });
      const track = ["bassGlow", "snare", "hats", "kick", "downbeatFlash", "glitch"];
      const out = { calm: rig.run(20 * 60, { renderEvery: 900, track }) };
      // Runs in quarter seconds (a run draws its last step) until the drop count reaches n.
      const toDrop = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 80) rig.run(15, { renderEvery: 900, last: false });
        return rig.probe();
      };
      // Seconds since the freeze began, from wake = exp(−t / 1.4).
      const since = () => -1.4 * Math.log(rig.probe().wake);
      out.freeze = toDrop(1);
      out.freezeSince = since();
      out.stillFrozen = rig.run(Math.max(1, Math.round((0.8 - since()) * 60)), { renderEvery: 900 }).probe;
      out.thaw = rig.run(Math.max(1, Math.round((0.88 - since()) * 60)), { renderEvery: 900 }).probe;
      out.race = rig.run(4 * 60, { renderEvery: 900, track: ["timeScale"] });
      const mid = rig.run(Math.round((50 - rig.time) * 60), { renderEvery: 900, track });
      out.mid = mid;
      out.glitch = toDrop(2);
      out.glitchSince = -1.6 * Math.log(out.glitch.glitch);
      out.glitchLater = rig.run(60, { renderEvery: 60 }).probe;
      rig.stop();
      return out;
    });
    assert.equal(r.calm.probe.dropFlip, 0);
    assert.equal(r.calm.max.glitch, 0);
    const f = r.freeze;
    assert.equal(f.dropFlip, 1);
    assert.ok(r.freezeSince >= 0 && r.freezeSince < 0.26, `wake set at the drop (${r.freezeSince} s ago)`);
    assert.equal(f.timeScale, 0.04);
    assert.equal(f.glitch, 0);
    // wake = exp(−t / 1.4) stays above 0.55 for 1.4·ln(1/0.55) ≈ 0.837 s, then the rain races.
    assert.equal(r.stillFrozen.timeScale, 0.04);
    assert.ok(r.thaw.timeScale > 1 && r.thaw.timeScale < 1.2, `thaw ${r.thaw.timeScale}`);
    assert.ok(r.race.max.timeScale > 2.8 && r.race.max.timeScale <= 3 + 1e-9, `racing up to ${r.race.max.timeScale}`);
    near(r.race.probe.timeScale, 1, 1e-9, "back to normal");

    const g = r.glitch;
    assert.equal(g.dropFlip, 2);
    assert.ok(r.glitchSince >= 0 && r.glitchSince < 0.26, `glitch set at the drop (${r.glitchSince} s ago)`);
    assert.ok(g.wake < 0.01);
    const later = r.glitchLater;
    near(later.glitch, Math.exp(-(r.glitchSince + 1) / 1.6), 1e-6, "glitch decays with 1.6 s");
    later.pieces.forEach((pc, i) => near(pc.x - pc.baseX, 0.7 * later.glitch * Math.sin(53 * later.time + 7 * i), 1e-9, `piece ${i} jitter`));
    // The pale flash: background pulled 0.25·glitch toward 0xC8FFD8.
    const green = (hex) => (hex >> 8) & 255;
    assert.ok(green(g.background) > green(r.mid.probe.background) + 30, `pale flash ${g.background.toString(16)}`);
    assert.ok(later.roll !== 0);

    // No sources: the source reads stay 0, the low hit is the strongest of voices 0…2, the
    // downbeat flash follows the beat grid.
    for (const k of ["bassGlow", "snare", "hats", "kick"]) {
      assert.equal(r.calm.max[k], 0, k);
      assert.equal(r.mid.max[k], 0, k);
    }
    for (const p of [r.calm.probe, r.mid.probe, g]) near(p.lowHit, Math.max(...p.vFlash.slice(0, 3)), 1e-12, "low hit");
    assert.equal(r.calm.max.downbeatFlash, 1);
  });

  test("sources without beat lock: no downbeat flash; bass glow and kick from the sources; low hit from kick onsets", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "source-subway", detail: 0.2, seed: 5, scenario: { sources: "groove", noBeat: true } });
      const run = rig.run(8 * 60, { renderEvery: 900, track: ["downbeatFlash", "bassGlow", "kick", "lowHit", "snare", "hats"] });
      const lows = [run.probe.lowHit];
      for (let i = 0; i < 8; i++) lows.push(rig.run(7, { renderEvery: 900, last: false }).probe.lowHit);
      rig.stop();
      return { run, lows };
    });
    assert.equal(r.run.max.downbeatFlash, 0);
    for (const k of ["bassGlow", "kick", "snare", "hats"]) assert.ok(r.run.max[k] > 0.3, `${k} ${r.run.max[k]}`);
    assert.equal(r.run.max.lowHit, 1);
    assert.ok(r.lows.every((v) => v === 0 || v === 1), `low hit values ${r.lows}`);
  });
});
