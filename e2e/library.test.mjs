// The library in the real application: stars and setlists made in the views land in the
// store and come back after a restart; world thumbnails are taken from the control window's
// preview, kept under the application data folder and shown in the library through the
// asset protocol; a thumbs folder that refuses writes costs one error line and nothing else.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { suiteDisplay, startApp, waitFor, SCENARIO_HELPERS } from "./lib.mjs";

/** A data folder holding a stored session, as a sign-in leaves it: the shell shows at once. */
function signedInDataHome(prefix) {
  const dataHome = mkdtempSync(join(tmpdir(), prefix));
  const dir = join(dataHome, "app.tavro.zive");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "session.json"), JSON.stringify({ email: "dj@example.com" }), { mode: 0o600 });
  return dataHome;
}

/** The error lines of the library, setlists and thumbnails (other parts have their own tests). */
const ownErrors = (lines) => lines.filter((l) => /err: (thumbs|thumbnail|library|setlist)/.test(l));

function sql(db, query) {
  return execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();
}

const PRELUDE = SCENARIO_HELPERS;

/** Width and height from a JPEG's start-of-frame segment, or null when it is not a JPEG. */
function jpegSize(buf) {
  if (buf[0] !== 0xff || buf[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) return null;
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc3) return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    i += 2 + len;
  }
  return null;
}

/** Makes a folder refuse new files, for root too (the tests run as root): the immutable
 * attribute where the file system has it, else the permission bits. */
function refuseWrites(dir) {
  try {
    execFileSync("chattr", ["+i", dir], { stdio: "ignore" });
    return () => execFileSync("chattr", ["-i", dir], { stdio: "ignore" });
  } catch {
    chmodSync(dir, 0o555);
    return () => chmodSync(dir, 0o755);
  }
}

describe("library and setlists", () => {
  const display = suiteDisplay({ wm: false });

  test("a star made in the library is stored as favourite 1 and hidden 0, and lands on a pad", { timeout: 300000 }, async () => {
    const dataHome = signedInDataHome("tavro-e2e-lib-");
    const db = join(dataHome, "app.tavro.zive", "tavro.db");
    const app = startApp(display.display, {
      dataHome,
      scenario: `${PRELUDE}
        run(async () => {
          await open("library");
          const star = await find(() => $('[data-world="abyss"] .lib-star'));
          star.click();
          await find(() => $('[data-world="abyss"] .lib-star').textContent === "★");
          await open("show");
          const pad = await find(() => $(".pad-deck .pad"));
          say("starred pad=" + pad.title);
        });`,
    });
    try {
      await app.waitDiag("tick: library hydrated — 0 world flags, 0 setlists");
      assert.equal(await app.waitDiag(/tick: e2e (starred|failed)/), "[webview] tick: e2e starred pad=Abyss — ⇧1");
      await waitFor("the stored row", () => sql(db, "SELECT favorite, hidden FROM world_meta WHERE world_id = 'abyss'") === "1|0");
      assert.deepEqual(ownErrors(app.diagLines()), []);
    } finally {
      await app.stop();
      await app.cleanup();
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });

  test("a setlist built in the view is in the store after a restart, in the same order", { timeout: 300000 }, async () => {
    const dataHome = signedInDataHome("tavro-e2e-lib-");
    const db = join(dataHome, "app.tavro.zive", "tavro.db");
    const apps = [];
    try {
      const first = startApp(display.display, {
        dataHome,
        scenario: `${PRELUDE}
          run(async () => {
            await open("playlists");
            (await find(() => byText("button", "+ New playlist"))).click();
            const field = await find(() => $(".pl-new-row input"));
            type(field, "  Friday set ");
            press(field, "Enter");
            await find(() => $(".pl-title")?.textContent === "Friday set");
            for (const name of ["Abyss", "Verdant", "Starship", "Gem Cave"]) {
              $('.pl-add-btn[title="Add ' + name + '"]').click();
              await find(() => $$(".pl-item").length > 0 && $$(".pl-item-name").at(-1).textContent.endsWith(name));
            }
            // The first row dropped on the third: Verdant, Starship, Abyss, Gem Cave.
            drag($$(".pl-item")[0], $$(".pl-item")[2]);
            await find(() => $(".pl-item-name").textContent === "1. Verdant");
            byText("button", "120s").click();
            say("built " + $$(".pl-item-name").map((e) => e.textContent).join(" | "));
          });`,
      });
      apps.push(first);
      const built = await first.waitDiag(/tick: e2e (built|failed)/);
      assert.equal(built, "[webview] tick: e2e built 1. Verdant | 2. Starship | 3. Abyss | 4. Gem Cave");
      await waitFor("the stored items", () =>
        sql(db, "SELECT group_concat(world_id, ',') FROM (SELECT world_id FROM setlist_items ORDER BY position)") ===
        "verdant,starship,abyss,gem-cave",
      );
      await first.stop();

      const second = startApp(display.display, {
        dataHome,
        scenario: `${PRELUDE}
          run(async () => {
            await open("playlists");
            await find(() => $(".pl-item"));
            say("restored " + $(".pl-entry").textContent + " :: " + $$(".pl-item-name").map((e) => e.textContent).join(" | "));
          });`,
      });
      apps.push(second);
      assert.equal(
        await second.waitDiag(/tick: e2e (restored|failed)/),
        "[webview] tick: e2e restored Friday set4 worlds · hold 120s :: 1. Verdant | 2. Starship | 3. Abyss | 4. Gem Cave",
      );
      await second.waitDiag("tick: library hydrated — 0 world flags, 1 setlists");
      assert.equal(sql(db, "SELECT name, hold_sec FROM setlists"), "Friday set|120");
      assert.equal(sql(db, "SELECT position, world_id FROM setlist_items ORDER BY position"), "0|verdant\n1|starship\n2|abyss\n3|gem-cave");
      for (const a of apps) assert.deepEqual(ownErrors(a.diagLines()), []);
    } finally {
      for (const a of apps) {
        await a.stop();
        await a.cleanup();
      }
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });
});

// The show is pinned to a light shader world, so a picture is due within a hold whatever the
// director would have chosen first. A picture is only taken at a render quality of 0.6 or more,
// and on a loaded machine the first-run calibration settles on the low tier, whose floor is 0.5:
// the performer's manual quality (0.8) keeps the picture due however busy the machine is.
const PIN_SHADER_WORLD = `${PRELUDE}
  run(async () => {
    await open("system");
    (await find(() => $(".perf-advanced-toggle"))).click();
    const manual = () => $$(".perf-advanced button").find((b) => b.textContent === "Manual");
    (await find(manual)).click();
    await find(() => manual()?.getAttribute("aria-pressed") === "true");
    await open("library");
    (await find(() => $('[data-world="weeping-willow"] .lib-play'))).click();
    await find(() => $('[data-world="weeping-willow"] .lib-play.on'));
    await open("show");
    say("pinned weeping-willow");
  });`;

describe("world thumbnails", () => {
  const display = suiteDisplay({ wm: false });

  test("a world on screen for 5 s leaves a 320×180 JPEG that the library shows after a restart", { timeout: 300000 }, async () => {
    const dataHome = signedInDataHome("tavro-e2e-thumbs-");
    const thumbs = join(dataHome, "app.tavro.zive", "tavro-media", "thumbs");
    const apps = [];
    try {
      const first = startApp(display.display, { dataHome, scenario: PIN_SHADER_WORLD });
      apps.push(first);
      await first.waitDiag("tick: thumbs hydrated — 0 cached");
      const line = await first.waitDiag(/tick: thumbnail captured for '.+'/);
      const id = /captured for '(.+)'/.exec(line)[1];
      await first.stop();

      const file = join(thumbs, `${encodeURIComponent(id)}.jpg`);
      assert.ok(existsSync(file), `no file for ${id} in ${readdirSync(thumbs).join(", ")}`);
      assert.deepEqual(jpegSize(readFileSync(file)), { width: 320, height: 180 });
      const cached = readdirSync(thumbs).filter((n) => n.endsWith(".jpg")).length;

      // Second start: the scan finds the pictures, and the world's library card loads its
      // picture through the asset protocol.
      const second = startApp(display.display, {
        dataHome,
        scenario: `${PRELUDE}
          run(async () => {
            await open("library");
            const img = await find(() => $('[data-world=${JSON.stringify(id)}] img.world-thumb-img'));
            await find(() => img.complete);
            say("thumb " + img.src.slice(0, 8) + " " + img.naturalWidth + "x" + img.naturalHeight);
          });`,
      });
      apps.push(second);
      await second.waitDiag(`tick: thumbs hydrated — ${cached} cached`);
      const shown = await second.waitDiag(/tick: e2e (thumb|failed)/);
      assert.equal(shown, "[webview] tick: e2e thumb asset:// 320x180");
      // The show runs on past the time a picture takes: seven heartbeats of the loop (one a
      // second at most) after the card showed its picture.
      const after = (lines) => lines.slice(lines.indexOf(shown)).filter((l) => l.includes("tick: audio=")).length;
      await waitFor("seven heartbeats", () => after(second.diagLines()) >= 7, 120000);
      await second.stop();
      const lines = second.diagLines();
      // A world that has its picture is never photographed again.
      assert.ok(!lines.some((l) => l.includes(`thumbnail captured for '${id}'`)), lines.join("\n"));
      assert.deepEqual(ownErrors(lines), []);
    } finally {
      for (const a of apps) {
        await a.stop();
        await a.cleanup();
      }
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });

  test("a thumbs folder that refuses writes logs one error and the show goes on", { timeout: 400000 }, async () => {
    const dataHome = signedInDataHome("tavro-e2e-thumbs-ro-");
    const thumbs = join(dataHome, "app.tavro.zive", "tavro-media", "thumbs");
    mkdirSync(thumbs, { recursive: true });
    const allow = refuseWrites(thumbs);
    const app = startApp(display.display, { dataHome, scenario: PIN_SHADER_WORLD });
    // The bounds only end a run that went wrong: the first shot comes after a world has been
    // on screen for seconds, which a loaded machine stretches.
    try {
      await app.waitDiag("tick: thumbs hydrated — 0 cached", 90000);
      // Each line stamped when it shows up: the folder is left alone for a while after a
      // failed shot, and that while is the wall clock's.
      const seen = [];
      const stamp = () => {
        const lines = app.diagLines();
        for (let i = seen.length; i < lines.length; i++) seen.push({ at: Date.now(), line: lines[i] });
      };
      const poller = setInterval(stamp, 50);
      try {
        await waitFor("the first failed save", () => (stamp(), seen.some((s) => /err: thumbnail save '.+'/.test(s.line))), 180000);
      } finally {
        clearInterval(poller);
      }
      const failedAt = app.diagLines().length;
      // The show went on: the control window's loop and the output window kept reporting,
      // each twice after the failure (they report every few seconds, later on a busy machine).
      const went = (lines) => {
        const later = lines.slice(failedAt);
        return later.filter((l) => l.includes("tick: audio=")).length >= 2 && later.filter((l) => /tick: output window \d+ fps/.test(l)).length >= 2;
      };
      // And the later shots had twelve heartbeats of the loop (at least 12 s of a running
      // show) to fail in.
      const beats = (lines) => lines.slice(failedAt).filter((l) => l.includes("tick: audio=")).length;
      const timer = setInterval(stamp, 50);
      try {
        await waitFor("both loops reporting, twelve heartbeats after the failure", () => went(app.diagLines()) && beats(app.diagLines()) >= 12, 180000).catch(() => {});
        stamp();
      } finally {
        clearInterval(timer);
      }
      const lines = app.diagLines();
      assert.ok(went(lines) && beats(lines) >= 12, lines.join("\n"));
      const errors = seen.filter((s) => ownErrors([s.line]).length > 0);
      assert.ok(errors.length >= 1);
      for (const e of errors) assert.match(e.line, /^\[webview\] err: thumbnail save '.+': /);
      // One error, then the folder is left alone: a later shot fails no sooner than 15 s on,
      // however many heartbeats a busy machine fits in between.
      for (let i = 1; i < errors.length; i++) {
        assert.ok(errors[i].at - errors[i - 1].at >= 15000, errors.map((e) => `${e.at - errors[0].at} ms ${e.line}`).join("\n"));
      }
      assert.ok(!lines.some((l) => l.includes("thumbnail captured")), lines.join("\n"));
    } finally {
      await app.stop();
      allow();
      await app.cleanup();
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });
});
