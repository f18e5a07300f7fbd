// 3D world figures in Chromium on SwiftShader, through the world rig of the
// browser suite: per world, JavaScript time of `update` per frame at detail 1
// and 0.2 (budget: at most 2 ms at detail 1 on one core), draw calls and
// triangles of one composed frame, attach-to-ready time, and the longest frame
// of a cross-fade into a freshly attached world with and without pre-warming.
// SwiftShader renders on the CPU, so render and compile times say little about
// a GPU; the update figures are JavaScript only.
// Run by hand: node bench/worlds/run.mjs [world-id ...]   (after npm ci in web/)
import { readdirSync } from "node:fs";
import { pictureRig } from "../../web/tests/browser/rig.mjs";
import { fishGlb } from "../../web/scripts/make-fish.mjs";

const ids = process.argv.slice(2);
// Every world by default: each has a browser test named after its id.
const testDir = new URL("../../web/tests/browser/", import.meta.url);
const ALL = readdirSync(testDir)
  .map((n) => /^world-(.+)\.test\.mjs$/.exec(n)?.[1])
  .filter((id) => id !== undefined)
  .sort();
const WORLDS = ids.length > 0 ? ids : ALL;
const f = (x) => (typeof x === "number" ? x.toFixed(x < 10 ? 3 : 0) : String(x));

// The reef's hero fish come from the front end build; the bench hands out the same file.
const rig = await pictureRig("worlds", { routes: { "/models/fish.glb": { body: fishGlb(), type: "model/gltf-binary" } } });
try {
  const page = await rig.open();
  page.setDefaultTimeout(0);
  console.log("world                detail  ready ms  update mean/p99/max ms     render ms  draw calls  triangles");
  for (const id of WORLDS) {
    for (const detail of [1, 0.2]) {
      const b = await page.evaluate(({ id, detail }) => rig.bench(id, detail), { id, detail });
      console.log(
        `${id.padEnd(20)} ${String(detail).padEnd(6)}  ${f(b.readyMs).padStart(8)}  ${[b.updateMeanMs, b.updateP99Ms, b.updateMaxMs].map(f).join(" / ").padEnd(24)}  ${f(b.renderMs).padStart(9)}  ${String(b.drawCalls).padStart(10)}  ${String(b.triangles).padStart(9)}`,
      );
    }
    for (const prewarm of [false, true]) {
      const c = await page.evaluate(({ id, prewarm }) => rig.crossfade(id, prewarm), { id, prewarm });
      console.log(`${id.padEnd(20)} cross-fade ${prewarm ? "pre-warmed" : "cold      "}: longest frame ${f(c.longestMs)} ms, first ${f(c.firstMs)} ms, ${c.waitedFrames} frames waiting for the build`);
    }
  }
  await page.close();
} finally {
  await rig.close();
}
