// The world contract, shared by every 3D world's test file: a clean attach and 1000 steps
// at detail 0.2 with the world's counts, no NaN and steady GPU memory across a control clock
// that goes back; silence differs from the groove, absent sources draw the same as no
// sources, and the picture is not flat. Run in the world rig (Chromium on SwiftShader,
// virtual time, seeded randomness, synthetic scenarios).
//
// TAVRO_UPDATE_PICTURES=1 writes each world's picture at 5 s of the demo groove to
// tests/browser/worlds/pictures/<id>.png (committed, for reviewers).
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { worldPage } from "./worldPage.mjs";

const PICTURES = join(fileURLToPath(new URL(".", import.meta.url)), "worlds", "pictures");
const PICTURE_STEPS = 300; // 5 s of virtual time

/**
 * Declares the contract suite for one world.
 * `counts`: what the probe's `counts` must read at detail 0.2.
 * `black`: the world may legitimately show a flat black picture.
 * `silenceMin`: the least mean difference between silence and the groove (default 1), for a
 * world whose picture is mostly a still plane or small lights on black.
 * `allowLoads`: paths whose failed loads the page itself reports (assets that are not shipped).
 * `pictureDetail`: the detail of the picture runs (1 unless given), for a world whose full
 * detail is millions of triangles that the software renderer would draw for minutes.
 * `routes`: extra files the test server hands out (assets the front end build makes), or a
 * function that makes them.
 * `settle`: a probe field that reads "loading" while the world's files are on their way; the
 * picture runs wait until it reads something else.
 */
export function worldContract(row) {
  describe(`${row.id}: world contract`, () => {
    // One page for both cases: every start builds and compiles its world afresh, so what
    // a case sees does not depend on the page it runs in, and a page costs seconds to open.
    // Each case reads only the errors and console lines of its own time.
    let page;
    worldPage((p) => (page = p), { routes: row.routes });
    const since = () => {
      const errors = page.errors.length;
      const lines = page.consoleAt.length;
      return { errors: () => page.errors.slice(errors), consoleAt: () => page.consoleAt.slice(lines) };
    };

    test(`${row.id}: clean attach and 1000 steps at detail 0.2 across a control page loaded again, its counts, no NaN, steady GPU memory`, async () => {
      const own = since();
      const r = await page.evaluate(async (id) => {
        await rig.start({ id, detail: 0.2, seed: 1, scenario: { sources: "groove" } });
        // The frames come from a control window 5 minutes into its show, whose page then
        // loads again (its clock back to 0.5 s): the world goes on through it.
        rig.controlClock(300);
        const at100 = rig.run(100, { renderEvery: 25 });
        const mem100 = rig.memory();
        rig.run(200, { renderEvery: 25 });
        const bad300 = rig.finiteCheck();
        rig.controlClock(0.5);
        const at1000 = rig.run(700, { renderEvery: 50 });
        return { counts: at100.probe.counts, mem100, mem1000: rig.memory(), bad300, bad1000: rig.finiteCheck(), ready: at1000.probe.compiling === false };
      }, row.id);
      assert.deepEqual(own.errors(), []);
      const allowed = row.allowLoads ?? [];
      const lines = own.consoleAt().filter((m) => !allowed.some((p) => new URL(m.url || "x:", "http://x").pathname === p)).map((m) => m.line);
      assert.deepEqual(lines, []);
      assert.deepEqual(r.bad300, []);
      assert.deepEqual(r.bad1000, []);
      for (const [k, v] of Object.entries(row.counts)) assert.equal(r.counts[k], v, `${k} at detail 0.2`);
      assert.ok(r.mem100.geometries > 0);
      assert.deepEqual(r.mem1000, r.mem100);
    });

    test(`${row.id}: silence differs from the groove, absent sources equal no sources, the picture is not flat`, async () => {
      const own = since();
      const r = await page.evaluate(
        async ({ id, steps, detail, settle }) => {
          const shot = async (name, scenario) => {
            await rig.start({ id, seed: 3, scenario, detail });
            if (settle) {
              const end = performance.now() + 600_000;
              while (rig.probe()[settle] === "loading" && performance.now() < end) await new Promise((res) => setTimeout(res, 20));
            }
            rig.run(steps, { renderEvery: 60, picture: name });
          };
          // Silence goes first, so that the two pictures which must match to the pixel both
          // come from starts after the page's first, which also sets up what the page shares.
          await shot("silence", { music: "silence" });
          await shot("groove", {});
          const png = rig.png("groove");
          await shot("empty", { sources: "empty" });
          rig.stop();
          return { png, luma: rig.luma("groove"), same: rig.diff("groove", "empty"), silence: rig.diff("groove", "silence") };
        },
        { id: row.id, steps: PICTURE_STEPS, detail: row.pictureDetail ?? 1, settle: row.settle ?? null },
      );
      if (process.env.TAVRO_UPDATE_PICTURES === "1") {
        mkdirSync(PICTURES, { recursive: true });
        writeFileSync(join(PICTURES, `${row.id}.png`), Buffer.from(r.png.split(",")[1], "base64"));
      }
      assert.equal(r.same.max, 0, "sources absent and sources [] draw the same pixels");
      assert.ok(r.silence.mean > (row.silenceMin ?? 1), `silence and groove differ (mean ${r.silence.mean})`);
      if (!row.black) assert.ok(r.luma.std > 2, `luma deviation ${r.luma.std}`);
      assert.deepEqual(own.errors(), []);
    });
  });
}
