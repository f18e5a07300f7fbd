// Pictures of the 3D worlds at fixed moments, kept and compared pixel for pixel: for
// changes to the world code that must not change what a world draws. Each world is drawn
// in the world rig (Chromium on SwiftShader, seeded randomness, virtual time) at several
// moments of a few scenarios that between them wake every layer: the demo groove with its
// sources, a scripted drop, voice bursts, and silence.
//
//   node bench/worlds/picture-check.mjs save DIR [world-id ...]      keeps the pictures in DIR
//   node bench/worlds/picture-check.mjs compare DIR [world-id ...]   draws them again and compares
//
// Every world by default. `compare` prints, per world and moment, the largest channel
// difference and how many pixels differ, and exits 1 when any picture differs at all.
// Run it twice on the same machine (software rendering is exact there, not across machines).
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { pictureRig } from "../../web/tests/browser/rig.mjs";
import { worldIds } from "./worldIds.mjs";
import { fishGlb } from "../../web/scripts/make-fish.mjs";

const [mode, dirArg, ...ids] = process.argv.slice(2);
if ((mode !== "save" && mode !== "compare") || !dirArg) {
  console.error("usage: node bench/worlds/picture-check.mjs save|compare DIR [world-id ...]");
  process.exit(2);
}
const dir = resolve(dirArg);
const WORLDS = worldIds(ids);

// name, scenario, and the steps (at 60 per second) at which a picture is kept.
const RUNS = [
  { name: "groove", scenario: { sources: "groove" }, at: [90, 300, 540] },
  { name: "drop", scenario: { sources: "groove", sections: [{ at: 3, kind: "drop" }, { at: 7, kind: "breakdown" }], beatConfidence: 0.9 }, at: [200, 260, 480] },
  { name: "bursts", scenario: { voiceBursts: [1, 1.5, 2, 2.5] }, at: [70, 100, 160] },
  { name: "silence", scenario: { music: "silence" }, at: [120] },
];

/** The shots of one run of one world, each as its raw RGBA bytes in base64. */
const shoot = (page, id, run) =>
  page.evaluate(
    async ({ id, run }) => {
      await rig.start({ id, seed: 7, scenario: run.scenario });
      // Worlds that load files read "loading" in a probe field until they arrive.
      const loading = () => Object.values(rig.probe()).includes("loading");
      const end = performance.now() + 60000;
      while (loading() && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
      const out = [];
      let step = 0;
      for (const at of run.at) {
        rig.run(at - step, { renderEvery: 30, picture: "shot" });
        step = at;
        const img = rig.pictures.get("shot");
        let s = "";
        const d = img.data;
        for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
        out.push({ at, w: img.width, h: img.height, b64: btoa(s) });
      }
      rig.stop();
      return out;
    },
    { id, run },
  );

const rig = await pictureRig("worlds", { routes: { "/models/fish.glb": { body: fishGlb(), type: "model/gltf-binary" } } });
let differ = 0;
try {
  const page = await rig.open();
  page.setDefaultTimeout(0);
  for (const id of WORLDS) {
    for (const run of RUNS) {
      // A loaded machine can take longer to compile a world than the rig waits: start again.
      let shots;
      for (let attempt = 1; !shots; attempt++) {
        try {
          shots = await shoot(page, id, run);
        } catch (e) {
          if (attempt === 3) throw e;
          console.log(`${id} ${run.name}: ${String(e).split("\n")[0]}; starting again`);
        }
      }
      if (page.errors.length > 0) {
        console.log(`${id} ${run.name}: page errors ${JSON.stringify(page.errors.splice(0))}`);
        differ++;
      }
      for (const s of shots) {
        const file = join(dir, id, `${run.name}-${s.at}.rgba`);
        const bytes = Buffer.from(s.b64, "base64");
        if (mode === "save") {
          mkdirSync(join(dir, id), { recursive: true });
          writeFileSync(file, bytes);
          continue;
        }
        if (!existsSync(file)) {
          console.log(`${id.padEnd(20)} ${run.name}@${s.at}: no kept picture`);
          differ++;
          continue;
        }
        const kept = readFileSync(file);
        let max = 0;
        let pixels = 0;
        for (let i = 0; i < bytes.length; i += 4) {
          let m = 0;
          for (let c = 0; c < 3; c++) m = Math.max(m, Math.abs(bytes[i + c] - kept[i + c]));
          if (m > 0) pixels++;
          max = Math.max(max, m);
        }
        if (kept.length !== bytes.length) max = 255;
        if (max > 0) differ++;
        console.log(`${id.padEnd(20)} ${`${run.name}@${s.at}`.padEnd(12)} ${max === 0 ? "same" : `max ${max}/255, ${pixels} pixels differ`}`);
      }
    }
    if (mode === "save") console.log(`${id}: kept`);
  }
  await page.close();
} finally {
  await rig.close();
}
if (mode === "compare") console.log(differ === 0 ? "all pictures the same" : `${differ} pictures differ`);
process.exitCode = differ === 0 ? 0 : 1;
