// Output figures of the 2D and shader worlds in the real application (the test build, under
// a private Xvfb): each world is pinned in turn from the library, left to settle, then held
// while the output window reports its drawing time and the capture of the parked output
// window reports its frame rate. Prints, per world: the output's main-thread time per drawn
// frame (mean and longest), the frames it drew per second, and the capture's frames per
// second as its statistics lines give them. Without a GPU the pictures are drawn on the CPU.
// Run by hand: node bench/output-fps.mjs [seconds-per-world] [world-id ...]   (after ./run --build --test-hooks)
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startDisplay, startApp, root, signedInDataHome, SCENARIO_HELPERS } from "../e2e/lib.mjs";

const HOLD_S = Number(process.argv[2] ?? 8);
const SETTLE_S = 3;
const FIRST_SETTLE_S = 15;

// The catalogue's 2D and shader worlds, in its order: row("id", "Name", "archetype", "mode", ...).
const catalogue = readFileSync(join(root, "web/packages/engine/src/director/catalogue.ts"), "utf8");
const rows = [...catalogue.matchAll(/row\("([^"]+)", "[^"]*", "[^"]*", "([^"]+)"/g)].map((m) => ({ id: m[1], mode: m[2] }));
const wanted = process.argv.slice(3);
const WORLDS = rows.filter((r) => (wanted.length ? wanted.includes(r.id) : r.mode.startsWith("shader:") || ["starfield", "aurora", "rings", "nebula"].includes(r.mode)));

// Runs in both windows. The output window says its drawing counters every half second; the
// control window pins each world from the library and marks when it settled and when it ends.
const SCENARIO = `${SCENARIO_HELPERS}
  if (window.__TAVRO_INTERNALS__?.label === "output") {
    (async () => {
      for (;;) {
        await pause(500);
        const frames = globalThis.__tavroTest.outputFrames;
        if (frames) say("bench frames " + JSON.stringify(frames()));
      }
    })();
  } else {
    run(async () => {
      for (const id of ${JSON.stringify(WORLDS.map((w) => w.id))}) {
        await open("library");
        (await find(() => $('[data-world="' + id + '"] .lib-play'))).click();
        await find(() => $('[data-world="' + id + '"] .lib-play.on'));
        await open("show");
        // The first world also waits out the rest of the boot (module pass, thumbnails).
        await pause(id === ${JSON.stringify(WORLDS[0]?.id)} ? ${FIRST_SETTLE_S * 1000} : ${SETTLE_S * 1000});
        await say("bench begin " + id);
        await pause(${HOLD_S * 1000});
        await say("bench end " + id);
      }
      await say("bench done");
    });
  }
`;

const display = await startDisplay();
const dataHome = signedInDataHome();
const app = startApp(display.display, {
  dataHome,
  scenario: SCENARIO,
  scenarioWindow: "main,output",
  // A feed name of this run's own, away from any other instance's.
  env: { TAVRO_TEST_SENDER_NAME: `TAVRO Zive bench ${process.pid}` },
});
const finish = async () => {
  await app.stop();
  await app.cleanup();
  rmSync(dataHome, { recursive: true, force: true });
  display.stop();
};
try {
  await app.waitDiag((l) => l.includes("tick: e2e bench done") || l.includes("tick: e2e failed"), (WORLDS.length * (HOLD_S + SETTLE_S + 20) + FIRST_SETTLE_S + 90) * 1000);
  const failed = app.diagLines().find((l) => l.includes("tick: e2e failed"));
  if (failed) throw new Error(failed);
} catch (e) {
  console.error(String(e));
  console.error(app.stdout.slice(-3000));
  await finish();
  process.exit(1);
}
const stdout = app.stdout;
await finish();

// Page lines reach standard output too, so the capture's lines fall between the page's marks.
console.log(`2D and shader worlds in the output window: ${SETTLE_S} s to settle, then ${HOLD_S} s each`);
console.log("world               mode              js ms/frame  mean    max   drawn fps   capture fps  size");
let last = null;
let held = null;
for (const line of stdout.split("\n")) {
  const cap = /^\[wincap\] (\d+x\d+) ([0-9.]+) fps/.exec(line);
  if (cap && held) held.capture.push({ size: cap[1], fps: Number(cap[2]) });
  const m = /tick: e2e bench (\w+) ?(.*)$/.exec(line);
  if (!m) continue;
  const [, what, rest] = m;
  if (what === "frames") {
    last = JSON.parse(rest);
    if (held) held.maxMs = Math.max(held.maxMs, last.maxMs);
  } else if (what === "begin") {
    held = { id: rest, from: last ?? { frames: 0, totalMs: 0 }, maxMs: 0, capture: [] };
  } else if (what === "end" && held?.id === rest) {
    const frames = (last?.frames ?? 0) - held.from.frames;
    const ms = (last?.totalMs ?? 0) - held.from.totalMs;
    const mode = WORLDS.find((w) => w.id === rest)?.mode ?? "?";
    const fps = held.capture.map((c) => c.fps);
    const capture = fps.length ? (fps.reduce((a, b) => a + b, 0) / fps.length).toFixed(1) : "-";
    console.log(
      `${rest.padEnd(19)} ${mode.padEnd(17)} ${(frames ? ms / frames : NaN).toFixed(2).padStart(17)}  ${held.maxMs.toFixed(1).padStart(5)}   ${(frames / HOLD_S).toFixed(1).padStart(9)}   ${capture.padStart(11)}  ${held.capture.at(-1)?.size ?? "-"}`,
    );
    held = null;
  }
}
