// Source Code: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "source-code", counts: { motes: 44, rain: 30, panels: 16, bays: 38, pieces: 16 }, black: false });

const DT = 1 / 60;
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
const FAMILY = [["kick", "drums"], [], [], ["harmony", "guitar", "piano", "vocals"], ["vocals", "harmony", "piano"], ["air", "hats"], ["snare", "drums"], [], ["snare", "drums"], ["bass", "kick"], ["air", "hats"], ["bass", "kick", "drums"], [], ["harmony", "piano", "other"], ["hats", "air"], ["hats", "air"]];

/** Every kick wave starts at a low hit above `threshold` once the last one has run 240 units, and every such hit starts one. */
function checkKickRule(trace, threshold) {
  const { lowHit, kickWaveZ } = trace;
  let starts = 0;
  for (let k = 1; k < lowHit.length; k++) {
    const ran = kickWaveZ[k - 1] + 150 * DT;
    const started = kickWaveZ[k] < kickWaveZ[k - 1];
    const due = lowHit[k] > threshold && ran > 240;
    assert.equal(started, due, `step ${k}: low hit ${lowHit[k]}, wave at ${kickWaveZ[k - 1]}, started ${started}`);
    if (started) {
      starts++;
      assert.equal(kickWaveZ[k], 0);
    }
  }
  return starts;
}

describe("Source Code", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: the walk goes on at 2.2 units/s with the footstep bob; pieces at their base glow; a voice flash of 0.8 starts no kick wave", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "source-code", detail: 0.2, seed: 2, scenario: { music: "silence", voiceBursts: [3, 6] } });
      const run = rig.run(600, { renderEvery: 600, trace: ["lowHit", "kickWaveZ", "sweepsStarted"] });
      rig.stop();
      return { p: run.probe, trace: run.trace };
    });
    const { p, trace } = r;
    assert.equal(p.katakana, true, "katakana draw as letters, not the missing-glyph box");
    assert.ok(p.aoHidden > 0, "glows are kept out of the occlusion pass");
    assert.equal(p.intensity, 0);
    assert.equal(p.speed, 2.2);
    assert.ok(near(p.dist, 600 * 2.2 * DT, 1e-9), `dist ${p.dist}`);
    const d = p.dist;
    assert.ok(near(p.camera[0], 0.6 * Math.sin(0.05 * d), 1e-9) && near(p.camera[1], 2 + 0.08 * Math.abs(Math.sin(1.5 * d)), 1e-9) && p.camera[2] === 10, `camera ${p.camera}`);
    assert.equal(p.floorGlow, 0.22);
    assert.equal(p.ceilingGlow, 0.14);
    assert.equal(p.timeScale, 1);
    assert.equal(p.sweepsStarted, 0);
    assert.equal(p.sweepVisible, false);
    // The bursts flash the voices at 0.8, under the 0.85 a kick wave needs without sources.
    assert.ok(Math.max(...trace.lowHit) > 0.79, `low hit ${Math.max(...trace.lowHit)}`);
    assert.ok(Math.min(...trace.kickWaveZ) > 1e8, "no kick wave");
    assert.equal(checkKickRule(trace, 0.85), 0);
    for (const [i, piece] of p.pieces.entries()) {
      assert.equal(piece.amp, 0, `piece ${i} amp`);
      assert.ok(piece.flash < 1e-6, `piece ${i} flash ${piece.flash}`);
      assert.equal(piece.source, null);
      assert.equal(piece.x, piece.baseX, `piece ${i} stands at its place`);
    }
  });

  test("sweeps: none on downbeats without sources; with sources a confident downbeat starts one only when idle, a section change restarts it; kick waves above 0.85 without sources, 0.55 with", async () => {
    const r = await page.evaluate(async () => {
      const trace = ["sweepD", "sweepsStarted", "lowHit", "kickWaveZ", "reactor.onDownbeat", "reactor.beatConfidence", "sections.lastChange", "sweep.position.z", "sweepMat.opacity"];
      await rig.start({ id: "source-code", detail: 0.2, seed: 4, scenario: {} });
      const bare = rig.run(19 * 60, { renderEvery: 100000, trace }).trace;
      await rig.start({ id: "source-code", detail: 0.2, seed: 4, scenario: { sources: "groove", sections: [{ at: 25, kind: "shift" }] } });
      const run = rig.run(32 * 60, { renderEvery: 100000, trace });
      rig.stop();
      return { bare, src: run.trace, p: run.probe };
    });
    // Without sources: the downbeats pass, no sweep.
    assert.ok(r.bare["reactor.onDownbeat"].some((x) => x === 1), "the groove has downbeats");
    assert.ok(r.bare.sweepsStarted.every((x) => x === 0), "no downbeat sweep without sources");
    const bareWaves = checkKickRule(r.bare, 0.85);

    const s = r.src;
    let downbeatStarts = 0;
    let heldThrough = 0;
    let changes = 0;
    let runningAtChange = 0;
    for (let k = 1; k < s.sweepD.length; k++) {
      const started = s.sweepsStarted[k] > s.sweepsStarted[k - 1];
      const change = s["sections.lastChange"][k] !== s["sections.lastChange"][k - 1];
      const idle = s.sweepD[k - 1] >= 300;
      if (change) {
        changes++;
        if (!idle) runningAtChange++;
        assert.ok(started, `step ${k}: a section change restarts the sweep`);
      } else if (s["reactor.onDownbeat"][k] === 1 && s["reactor.beatConfidence"][k] > 0.4) {
        assert.equal(started, idle, `step ${k}: a downbeat starts a sweep only when idle (sweep at ${s.sweepD[k - 1]})`);
        if (started) downbeatStarts++;
        else heldThrough++;
      } else assert.ok(!started, `step ${k}: nothing else starts a sweep`);
      if (started) assert.ok(near(s.sweepD[k], 200 * DT, 1e-9), `a sweep starts at the camera (${s.sweepD[k]})`);
      const d = s.sweepD[k];
      if (d < 300) {
        // It runs at 200 units/s up to 300; the plane stands at −d at half the strength.
        if (!started) assert.ok(near(d, Math.min(300, s.sweepD[k - 1] + 200 * DT), 1e-9), `sweep step ${k}`);
        const strength = Math.min(1, d / 20) * Math.max(0, 1 - d / 300);
        assert.ok(near(s["sweep.position.z"][k], -d, 1e-9) && near(s["sweepMat.opacity"][k], 0.5 * strength, 1e-6), `sweep plane at ${d}`);
      }
    }
    assert.equal(changes, 1, "one section change");
    assert.ok(downbeatStarts >= 5, `downbeat sweeps ${downbeatStarts}`);
    assert.ok(heldThrough >= 1, "a downbeat met a running sweep and left it");
    assert.equal(runningAtChange, 1, "the section change met a running sweep");
    const srcWaves = checkKickRule(s, 0.55);
    assert.ok(srcWaves > 0, `kick waves with sources ${srcWaves} (without ${bareWaves})`);

    // Pieces follow only their own families; pieces without one keep their voices.
    for (const [i, piece] of r.p.pieces.entries()) {
      if (piece.source !== null) assert.ok(FAMILY[i].includes(piece.source), `piece ${i} follows ${piece.source}`);
      if (FAMILY[i].length === 0) assert.equal(piece.source, null, `piece ${i}`);
    }
    assert.ok(r.p.pieces.some((piece) => piece.source !== null), "some pieces follow a source");
  });

  test("drops alternate freeze, glitch, freeze; no beat lock: no downbeat sweep, only section changes sweep", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
      ];
      await rig.start({ id: "source-code", detail: 0.2, seed: 6, scenario: { sources: "groove", noBeat: true, sections } });
      const trace = ["dropFlip", "wake", "glitch", "timeScale", "tension", "sweepsStarted", "reactor.onDownbeat"];
      const first = rig.run(56 * 60, { renderEvery: 100000, trace });
      const glitchProbe = first.probe;
      const rest = rig.run(40 * 60, { renderEvery: 100000, trace });
      rig.stop();
      const all = {};
      for (const k of trace) all[k] = [...first.trace[k], ...rest.trace[k]];
      return { t: all, glitchProbe, end: rest.probe };
    });
    const t = r.t;
    const drops = [];
    for (let k = 1; k < t.dropFlip.length; k++) if (t.dropFlip[k] !== t.dropFlip[k - 1]) drops.push(k);
    assert.equal(drops.length, 3, `drops at ${drops}`);
    assert.equal(r.end.dropFlip, 3);
    assert.equal(r.end.sweepsStarted, 3, "each change sweeps; no downbeat does");
    assert.ok(t["reactor.onDownbeat"].every((x) => x === 0));
    const [a, b, c] = drops;
    // Freeze: wake 1, decaying over 1.4 s; glyphs all but stop while it is above 0.55.
    for (const k of [a, c]) {
      assert.equal(t.wake[k], 1);
      assert.ok(t.glitch[k] < 0.01, `no glitch at a freeze (${t.glitch[k]})`);
    }
    for (let k = a; k < a + 150; k++) {
      const w = t.wake[k];
      assert.ok(near(w, Math.exp(-(k - a) * DT / 1.4), 1e-6), `wake at ${k - a}`);
      const expect = w > 0.55 ? 0.04 : w > 0.05 ? 1 + 4 * (0.55 - w) + 0.8 * t.tension[k] : 1 + 0.8 * t.tension[k];
      assert.ok(near(t.timeScale[k], expect, 1e-9), `time scale ${t.timeScale[k]} at wake ${w}`);
    }
    const frozen = t.timeScale.slice(a, a + 120).filter((x) => x === 0.04).length;
    assert.ok(Math.abs(frozen * DT - 1.4 * Math.log(1 / 0.55)) < 2 * DT, `frozen for ${frozen} steps`);
    // Glitch: glitch 1 decaying over 1.6 s, the freeze long gone.
    assert.equal(t.glitch[b], 1);
    assert.ok(t.wake[b] < 1e-6);
    assert.ok(near(t.glitch[b + 60], Math.exp(-1 / 1.6), 1e-6));
    // The glitch jitters the pieces that follow no source around their places.
    const g = r.glitchProbe;
    assert.ok(g.glitch > 0.3, `glitch ${g.glitch}`);
    for (const [i, piece] of g.pieces.entries()) {
      if (piece.source !== null) continue;
      assert.ok(near(piece.x - piece.baseX, 0.7 * g.glitch * Math.sin(53 * g.time + 7 * i), 1e-6), `piece ${i} jitter`);
    }
  });
});
