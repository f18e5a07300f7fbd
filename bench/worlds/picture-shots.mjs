// Pictures of 3D worlds at fixed moments, kept in a folder and compared pixel for pixel
// with a later run: the check for a change that must not alter what a world draws (a
// refactoring, a move of shared code). Every shot comes from a fresh start with a fixed
// seed on virtual time, so two runs of the same code on the same machine give the same
// bytes; run "save" before the change and "compare" after it, on the same machine.
//
//   node bench/worlds/picture-shots.mjs save    DIR world-id ...
//   node bench/worlds/picture-shots.mjs compare DIR world-id ...
//
// "compare" prints, per world and shot, the largest channel difference and how many
// pixels differ at all, and exits 1 when any shot differs by more than TOLERANCE (0 by
// default; 1 allows the last-bit differences of a reordered sum).
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { gzipSync, gunzipSync } from "node:zlib";
import { pictureRig } from "../../web/tests/browser/rig.mjs";
import { fishGlb } from "../../web/scripts/make-fish.mjs";

const [mode, dir, ...ids] = process.argv.slice(2);
if ((mode !== "save" && mode !== "compare") || !dir || ids.length === 0) {
  console.error("usage: node bench/worlds/picture-shots.mjs save|compare DIR world-id ...");
  process.exit(2);
}
const TOLERANCE = Number(process.env.TOLERANCE ?? 0);

// Shots: a start, the steps to run, and the moments (in steps) to keep. The groove with
// sources and scripted section changes reaches the set pieces and the voice-driven props;
// silence and the low-end detail show the quiet and reduced paths.
const SHOTS = [
  {
    name: "groove",
    start: { seed: 3, detail: 1, scenario: { sources: "groove" } },
    sections: [
      { at: 4, kind: "drop" },
      { at: 9, kind: "shift" },
      { at: 13, kind: "drop" },
      { at: 17, kind: "breakdown" },
    ],
    at: [60, 300, 540, 840, 1200],
  },
  { name: "stems", start: { seed: 5, detail: 1, scenario: { sources: "stems" } }, sections: [{ at: 2, kind: "drop" }], at: [180, 420] },
  { name: "silence", start: { seed: 2, detail: 1, scenario: { music: "silence" } }, at: [180] },
  { name: "low", start: { seed: 4, detail: 0.2, lowEnd: true, scenario: {} }, sections: [{ at: 3, kind: "drop" }], at: [300] },
];

const rig = await pictureRig("worlds", { routes: { "/models/fish.glb": { body: fishGlb(), type: "model/gltf-binary" } } });
let bad = 0;
try {
  // A loaded machine can miss the first load's time limit: try again before giving up.
  let page;
  for (let tries = 1; !page; tries++) {
    try {
      page = await rig.open();
    } catch (e) {
      if (tries === 3) throw e;
    }
  }
  page.setDefaultTimeout(0);
  for (const id of ids) {
    for (const shot of SHOTS) {
      const frames = await page.evaluate(
        async ({ id, shot }) => {
          await rig.start({ id, ...shot.start });
          if (shot.sections) {
            try {
              rig.scriptSections(shot.sections);
            } catch {
              // A world without a section tracker draws its shots without them.
            }
          }
          const out = [];
          let step = 0;
          for (const at of shot.at) {
            rig.run(at - step, { renderEvery: 60, picture: "shot" });
            step = at;
            const img = rig.pictures.get("shot");
            let s = "";
            const d = img.data;
            for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode(...d.subarray(i, i + 0x8000));
            out.push({ at, w: img.width, h: img.height, data: btoa(s) });
          }
          rig.stop();
          return out;
        },
        { id, shot },
      );
      for (const f of frames) {
        const file = join(dir, `${id}.${shot.name}.${f.at}.rgba.gz`);
        const bytes = Buffer.from(f.data, "base64");
        if (mode === "save") {
          mkdirSync(dir, { recursive: true });
          writeFileSync(file, gzipSync(bytes));
          continue;
        }
        if (!existsSync(file)) {
          console.log(`${id} ${shot.name}@${f.at}: no stored picture`);
          bad++;
          continue;
        }
        const before = gunzipSync(readFileSync(file));
        let max = 0;
        let pixels = 0;
        for (let i = 0; i < bytes.length; i += 4) {
          let m = 0;
          for (let c = 0; c < 4; c++) m = Math.max(m, Math.abs(bytes[i + c] - before[i + c]));
          if (m > 0) pixels++;
          max = Math.max(max, m);
        }
        if (before.length !== bytes.length) max = 255;
        if (max > TOLERANCE) bad++;
        console.log(`${id} ${shot.name}@${f.at}: ${max === 0 ? "identical" : `max ${max}, ${pixels} pixels differ`}`);
      }
    }
    if (mode === "save") console.log(`${id}: saved`);
  }
} finally {
  await rig.close();
}
process.exit(bad > 0 ? 1 : 0);
