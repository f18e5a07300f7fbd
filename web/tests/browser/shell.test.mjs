// The control window's frame in a real browser: the shell with the show page, the setlist
// builder, the performance card and the coach tour, laid out by the application's own style
// sheets at the sizes a performer runs them.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { pictureRig } from "./rig.mjs";

const WEB = join(fileURLToPath(new URL(".", import.meta.url)), "..", "..");
const SHOTS = process.env.TAVRO_SHOTS ?? join(WEB, "..", "build-test", "shots", "shell");
mkdirSync(SHOTS, { recursive: true });

let rig;
before(async () => {
  const font = readFileSync(join(WEB, "public", "fonts", "Changa-Variable.ttf"));
  rig = await pictureRig("shell", { routes: { "/fonts/Changa-Variable.ttf": { body: font, type: "font/ttf" } } });
});
after(async () => {
  await rig?.close();
});

/** A page of the shell at the given window size, every font loaded. */
async function open(width, height) {
  const page = await rig.open();
  await page.setViewportSize({ width, height });
  await page.evaluate(() => document.fonts.ready);
  return page;
}

const box = (page, selector) => page.locator(selector).first().boundingBox();
const shot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
const intersects = (a, b) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe("performance card", () => {
  it("marks the active preset, mode and target and keeps its labels and buttons apart", async () => {
    const page = await open(1280, 800);
    await page.evaluate(() => {
      window.shellPage.setView("system");
      window.shellPage.setPerf("balanced", null);
    });
    await page.getByRole("button", { name: "Advanced ▾" }).click();
    await shot(page, "perf-card");
    const look = (el) => {
      const s = getComputedStyle(el);
      return { bg: s.backgroundColor, border: s.borderTopColor, color: s.color };
    };
    // Each row: its pressed button looks unlike the others.
    for (const row of ["Optimize for", "Mode", "Target fps"]) {
      const styles = await page
        .locator(".perf-row", { hasText: row })
        .locator("button")
        .evaluateAll((els, f) => els.map((el) => ({ pressed: el.getAttribute("aria-pressed"), ...new Function(`return ${f}`)()(el) })), look.toString());
      const on = styles.filter((s) => s.pressed === "true");
      const off = styles.filter((s) => s.pressed === "false");
      assert.equal(on.length, 1, row);
      assert.ok(off.length >= 1, row);
      for (const o of off) assert.notDeepEqual({ ...o, pressed: 0 }, { ...on[0], pressed: 0 }, `${row}: the active button is marked`);
    }
    // "Machine tier" and its value stand apart, as do the benched count and its button.
    await page.evaluate(() => window.shellPage.setPerf("smooth", "low"));
    await page.getByText("low", { exact: true }).waitFor();
    const label = await box(page, '.perf-row:has(.perf-tier) .perf-label');
    const tier = await box(page, ".perf-tier");
    assert.ok(tier.x - (label.x + label.width) >= 6, `tier value ${tier.x} stands clear of its label ending ${label.x + label.width}`);
    const count = await box(page, ".perf-benched span");
    const chance = await box(page, '.perf-benched button');
    const gap = chance.x >= count.x + count.width ? chance.x - (count.x + count.width) : chance.y - (count.y + count.height);
    assert.ok(gap >= 6, `"Give another chance" stands ${gap} px from the count`);
    await shot(page, "perf-card-low");
    await page.close();
  });
});

describe("window layout", () => {
  it("keeps the top bar and rail in place after wheel-scrolling the setlist builder", async () => {
    const page = await open(1280, 720);
    await page.evaluate(() => window.shellPage.setView("playlists"));
    await page.mouse.move(700, 400);
    for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 400);
    // The wheel scrolls asynchronously: wait until the builder has reached its end.
    await page.waitForFunction(() => {
      const c = document.querySelector(".content");
      return c.scrollTop > 0 && Math.abs(c.scrollTop + c.clientHeight - c.scrollHeight) < 2;
    });
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, 400);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await shot(page, "playlists-scrolled");
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0, "the document never scrolls");
    assert.equal((await box(page, ".topbar")).y, 0);
    assert.equal((await box(page, ".rail")).y, 58);
    await page.evaluate(() => window.shellPage.setView("system"));
    assert.equal((await box(page, ".topbar")).y, 0, "and stays there on the next view");
    await page.close();
  });

  it("keeps Skip setup off the BPM chip", async () => {
    const page = await open(1280, 720);
    await page.evaluate(() => {
      window.shellPage.patchShow({ hud: { bpm: 128, bpmConfidence: 0.9, audioRero: true } });
      window.shellPage.startTour();
      window.shellPage.beginSteps();
    });
    const skip = page.getByRole("button", { name: "Skip setup" });
    await skip.waitFor();
    await shot(page, "tour-skip");
    assert.ok(!intersects(await skip.boundingBox(), await box(page, ".bpm")), "Skip setup clear of the BPM chip");
    await page.close();
  });

  it("backs the NOW PLAYING label and its chip over a white world", async () => {
    const page = await open(1280, 720);
    await page.evaluate(() => {
      window.shellPage.patchShow({ worldName: "Snow Pass", nextWorldName: "Dune Sea" });
      window.shellPage.paintStage("#ffffff");
    });
    await shot(page, "now-playing-white");
    // Contrast of each text against what is drawn behind it, from the picture itself.
    for (const sel of [".now-label", ".mode-chip", ".next-label"]) {
      const b = await box(page, sel);
      const png = await page.screenshot({ clip: b });
      const [lo, hi] = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext("2d");
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, img.width, img.height).data;
        const lum = [];
        for (let i = 0; i < d.length; i += 4) lum.push(0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2]);
        lum.sort((a, b) => a - b);
        return [lum[Math.floor(lum.length * 0.05)], lum[Math.floor(lum.length * 0.95)]];
      }, png.toString("base64"));
      // The backing is dark and the letters light: both ends of the range are present.
      assert.ok(lo < 90, `${sel}: a dark backing behind the letters (darkest ${lo.toFixed(0)})`);
      assert.ok(hi - lo > 80, `${sel}: letters stand out from it (${lo.toFixed(0)}..${hi.toFixed(0)})`);
    }
    await page.close();
  });

  it("draws selects and their menus dark", async () => {
    const page = await open(1280, 720);
    const schemes = await page.locator("select").evaluateAll((els) => els.map((el) => getComputedStyle(el).colorScheme));
    assert.ok(schemes.length > 0);
    for (const s of schemes) assert.equal(s, "dark");
    // The menu's items carry the window's own ink and text, whatever the engine's menu follows.
    const options = await page
      .locator("option")
      .evaluateAll((els) => els.map((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).color]));
    assert.ok(options.length > 0);
    for (const o of options) assert.deepEqual(o, ["rgb(11, 18, 32)", "rgb(230, 237, 247)"]);
    await shot(page, "select");
    await page.close();
  });

  it("keeps the pads above the fold at 2560×1440", async () => {
    for (const [w, h] of [[2560, 1440], [1920, 1080], [1280, 720]]) {
      const page = await open(w, h);
      await page.locator(".pad").first().waitFor();
      if (w === 2560) await shot(page, "show-2560");
      const pads = await box(page, ".pad-row");
      assert.ok(pads.y + pads.height <= h, `${w}×${h}: pads end at ${pads.y + pads.height}`);
      const stage = await box(page, ".stage");
      assert.ok(Math.abs(stage.width / stage.height - 16 / 9) < 0.01, `${w}×${h}: the stage stays 16:9`);
      // The cards beside the stage can still be scrolled into view when they are taller than the window.
      await page.evaluate(() => {
        const c = document.querySelector(".content");
        c.scrollTop = c.scrollHeight;
      });
      const last = await box(page, ".rail-col > :last-child");
      assert.ok(last.y + last.height <= h, `${w}×${h}: the last card ends at ${last.y + last.height}`);
      await page.close();
    }
  });
});

describe("coach tour", () => {
  it("glides the same spotlight and callout to the next step's target", async () => {
    const page = await open(1280, 720);
    await page.evaluate(() => {
      window.shellPage.startTour();
      window.shellPage.beginSteps();
    });
    const spot = page.locator(".tour-spot");
    await spot.waitFor();
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".tour-callout")).visibility === "visible");
    const transition = await spot.evaluate((el) => {
      const s = getComputedStyle(el);
      return { property: s.transitionProperty, duration: s.transitionDuration };
    });
    for (const p of ["left", "top", "width", "height"]) assert.match(transition.property, new RegExp(`\\b${p}\\b`));
    assert.ok(transition.duration.split(",").every((d) => d.trim() === "0.28s"), transition.duration);
    await page.evaluate(() => {
      window.tourEls = [document.querySelector(".tour-spot"), document.querySelector(".tour-callout")];
    });
    const from = await spot.boundingBox();
    // The step changes and the boxes are read in one task: the animation clock stands still
    // within a task, so a busy machine cannot let the glide end before it is seen.
    const mid = await page.evaluate(async () => {
      window.shellPage.goStep(1);
      const count = () => document.querySelector(".tour-count")?.textContent ?? "";
      for (let i = 0; i < 100 && !count().includes("2 /"); i++) await Promise.resolve();
      const spotEl = document.querySelector(".tour-spot");
      const calloutEl = document.querySelector(".tour-callout");
      return {
        count: count(),
        same: spotEl === window.tourEls[0] && calloutEl === window.tourEls[1],
        spot: spotEl.getAnimations().map((a) => a.transitionProperty),
        callout: calloutEl.getAnimations().map((a) => a.transitionProperty),
      };
    });
    assert.match(mid.count, /STEP 2 \/ 5/);
    assert.ok(mid.same, "the spotlight and callout are the same elements across steps");
    // While it moves, the spotlight sits between the two targets: it neither jumps nor is rebuilt.
    assert.ok(mid.spot.includes("left") && mid.spot.includes("top"), `the spotlight glides (${mid.spot})`);
    assert.ok(mid.callout.includes("left") || mid.callout.includes("top"), `the callout glides (${mid.callout})`);
    await shot(page, "tour-gliding");
    await page.waitForFunction(() => document.querySelector(".tour-spot").getAnimations().length === 0);
    const to = await spot.boundingBox();
    const lib = await box(page, '[data-tour="library"]');
    assert.notDeepEqual(to, from);
    assert.ok(Math.abs(to.x - (lib.x - 4)) < 1 && Math.abs(to.y - (lib.y - 4)) < 1, "ends on the library button");
    await shot(page, "tour-step2");
    await page.close();
  });
});
