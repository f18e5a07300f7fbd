// 3D world figures in Chromium on SwiftShader, through the world rig of the
// browser suite: per world, JavaScript time of `update` per frame at detail 1
// and 0.2 (budget: at most 2 ms at detail 1 on one core), draw calls and
// triangles of one composed frame, attach-to-ready time, and the longest frame
// of a cross-fade into a freshly attached world with and without pre-warming.
// SwiftShader renders on the CPU, so render and compile times say little about
// a GPU; the update figures are JavaScript only. The heap figure is what one
// `update` allocates on the JavaScript heap, averaged over 1000 updates: V8's
// sampling heap profiler keeps every sample, collected or not, so the sum is
// what was allocated rather than what survived. It is the figure of compiled
// code: the world is warmed up for 3200 steps first (see allocPrepare). Only what
// is allocated below the rig's `allocRun` counts, so the protocol's own work is left
// out. Each world runs in a page of its own: compiled code and its type feedback are
// kept per page, and a step of the shared base that was optimised (or inlined) for the
// world before falls back to unoptimised code for the next one, which boxes every
// number it touches and would be put on that world.
// Run by hand: node bench/worlds/run.mjs [world-id ...]   (after npm ci in web/)
import { pictureRig } from "../../web/tests/browser/rig.mjs";
import { worldIds } from "./worldIds.mjs";
import { fishGlb } from "../../web/scripts/make-fish.mjs";

// Every world by default.
const WORLDS = worldIds(process.argv.slice(2));
const f = (x) => (typeof x === "number" ? x.toFixed(x < 10 ? 3 : 0) : String(x));

// The reef's hero fish come from the front end build; the bench hands out the same file.
const rig = await pictureRig("worlds", { routes: { "/models/fish.glb": { body: fishGlb(), type: "model/gltf-binary" } } });
// Bytes allocated on the JavaScript heap below the page's `allocRun` while `fn` runs.
const allocated = async (cdp, fn) => {
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.startSampling", {
    samplingInterval: 128, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true,
  });
  const n = await fn();
  const { profile } = await cdp.send("HeapProfiler.stopSampling");
  let bytes = 0;
  const walk = (node, counted) => {
    const inRun = counted || node.callFrame.functionName === "allocRun";
    if (inRun) bytes += node.selfSize;
    for (const c of node.children) walk(c, inRun);
  };
  walk(profile.head, false);
  return { bytes, n };
};

try {
  console.log("world                detail  ready ms  update mean/p99/max ms     render ms  draw calls  triangles  heap B/update");
  for (const id of WORLDS) {
    const page = await rig.open();
    page.setDefaultTimeout(0);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("HeapProfiler.enable");
    const heapPerUpdate = async (id, detail) => {
      await page.evaluate(({ id, detail }) => rig.allocPrepare(id, detail, 1000), { id, detail });
      const { bytes, n } = await allocated(cdp, () => page.evaluate(() => rig.allocRun()));
      // Disposing the world afterwards, outside the count: it is no part of an update.
      await page.evaluate(() => rig.stop());
      return bytes / n;
    };
    for (const detail of [1, 0.2]) {
      const b = await page.evaluate(({ id, detail }) => rig.bench(id, detail), { id, detail });
      const heap = await heapPerUpdate(id, detail);
      console.log(
        `${id.padEnd(20)} ${String(detail).padEnd(6)}  ${f(b.readyMs).padStart(8)}  ${[b.updateMeanMs, b.updateP99Ms, b.updateMaxMs].map(f).join(" / ").padEnd(24)}  ${f(b.renderMs).padStart(9)}  ${String(b.drawCalls).padStart(10)}  ${String(b.triangles).padStart(9)}  ${heap.toFixed(0).padStart(13)}`,
      );
    }
    for (const prewarm of [false, true]) {
      const c = await page.evaluate(({ id, prewarm }) => rig.crossfade(id, prewarm), { id, prewarm });
      console.log(`${id.padEnd(20)} cross-fade ${prewarm ? "pre-warmed" : "cold      "}: longest frame ${f(c.longestMs)} ms, first ${f(c.firstMs)} ms, ${c.waitedFrames} frames waiting for the build`);
    }
    await page.close();
  }
} finally {
  await rig.close();
}
