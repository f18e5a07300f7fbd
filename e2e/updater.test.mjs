// Updating the real application from a release host on 127.0.0.1: a copy of the test build
// is installed into a temporary folder and updated there (never the build tree) to a real
// build of the same program one release ahead. A host that stops mid-download installs
// nothing and the offer comes back; the next try installs, and the relaunched process
// reports the new version.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { brotliCompressSync, constants as zlib } from "node:zlib";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { binary, clickAt, findWindows, startApp, startDisplay, waitFor, windowOrigin } from "./lib.mjs";

const nextBinary = join(dirname(binary), "tavro-zive-next");
const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");

/** A release host serving a manifest and a brotli archive of `program`, signed by the
 * minisign tool with a key made for the run. */
async function startReleaseHost(program, version) {
  const keys = mkdtempSync(join(tmpdir(), "tavro-e2e-release-key-"));
  const [pub, sec, file] = [join(keys, "k.pub"), join(keys, "k.sec"), join(keys, `tavro-zive-${version}.br`)];
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  const archive = brotliCompressSync(readFileSync(program), { params: { [zlib.BROTLI_PARAM_QUALITY]: 3 } });
  writeFileSync(file, archive);
  execFileSync("minisign", ["-S", "-s", sec, "-m", file, "-t", `tavro-zive ${version}`], { stdio: "ignore" });
  const signature = readFileSync(file + ".minisig").toString("base64");
  const publicKey = readFileSync(pub).toString("base64");
  rmSync(keys, { recursive: true, force: true });
  const host = { cutNext: false, requests: [] };
  const server = createServer((req, res) => {
    host.requests.push(req.url);
    if (req.url === "/latest.json") {
      const base = `http://127.0.0.1:${server.address().port}`;
      res.end(JSON.stringify({ version, url: `${base}/tavro-zive-${version}.br`, size: archive.length, signature }));
    } else if (req.url === `/tavro-zive-${version}.br`) {
      res.writeHead(200, { "Content-Length": archive.length, "Content-Type": "application/octet-stream" });
      if (host.cutNext) {
        host.cutNext = false;
        // The host goes away a third of the way in.
        res.write(archive.subarray(0, Math.floor(archive.length / 3)), () => res.destroy());
      } else {
        res.end(archive);
      }
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return Object.assign(host, {
    url: `http://127.0.0.1:${server.address().port}/latest.json`,
    publicKey,
    stop: () => new Promise((r) => server.close(r)),
  });
}

function signedInDataHome() {
  const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-update-"));
  const dir = join(dataHome, "app.tavro.zive");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "session.json"), JSON.stringify({ email: "dj@example.com" }), { mode: 0o600 });
  return dataHome;
}

// Runs in every process image: says its version, keeps the tour out of the way, and
// reports what the banner shows and where its button is once it holds still.
const SCENARIO = `
  __tavroTest.host.invoke("sender_set_enabled", { kind: "local", enabled: false });
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  __tavroTest.host.invoke("plugin:app|version").then((v) => say("version " + v), (e) => say("version failed " + e));
  // A line without a button is said at once; one with a button once it has held still for
  // two looks, and again each time the banner comes back to it.
  // Phases are counted on every change of the banner, not on the looks: a download that fails
  // within one look must still count as leaving the offer and coming back to it.
  let seen = "", said = "", entered = 0, phase = "";
  const describe = () => {
    const banner = document.querySelector(".update-banner");
    if (!banner) return "banner none";
    const b = banner.querySelector("button");
    const r = b && b.getBoundingClientRect();
    return "banner " + banner.querySelector("span").textContent + (r ? " @ " + Math.round(r.left + r.width / 2) + " " + Math.round(r.top + r.height / 2) : "");
  };
  const notePhase = (d) => {
    const p = d.replace(/[0-9@ ]+/g, "");
    if (p !== phase) { phase = p; entered += 1; }
  };
  new MutationObserver(() => {
    const span = document.querySelector(".update-banner span");
    notePhase(span ? "banner " + span.textContent : "banner none");
  }).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  setInterval(() => {
    const skip = [...document.querySelectorAll(".tour-card button")].find((b) => b.textContent === "I'll explore on my own");
    if (skip) skip.click();
    const d = describe();
    notePhase(d);
    const tagged = entered + " " + d;
    if (tagged !== said && (!d.includes(" @ ") || tagged === seen)) { said = tagged; say(d); }
    seen = tagged;
  }, 150);
`;

describe("updater", () => {
  let display, release, installDir, dataHome;
  before(async () => {
    assert.ok(existsSync(nextBinary), `the next release's build: ${nextBinary}`);
    display = await startDisplay();
    release = await startReleaseHost(nextBinary, "1.3.0");
    installDir = mkdtempSync(join(tmpdir(), "tavro-e2e-installed-"));
    dataHome = signedInDataHome();
  });
  after(async () => {
    await release?.stop();
    display?.stop();
    rmSync(installDir, { recursive: true, force: true });
    rmSync(dataHome, { recursive: true, force: true });
  });

  test("a cut download installs nothing; Update & restart then relaunches into the new version", { timeout: 300000 }, async () => {
    const installed = join(installDir, "tavro-zive");
    copyFileSync(binary, installed);
    chmodSync(installed, 0o755);
    const before = sha256(readFileSync(installed));
    const buildTree = sha256(readFileSync(binary));
    const d = display.display;
    const app = startApp(d, {
      program: installed,
      dataHome,
      scenario: SCENARIO,
      env: { TAVRO_RELEASE_URL: release.url, TAVRO_RELEASE_PUBKEY: release.publicKey },
    });
    const offer = /tick: e2e banner TAVRO Zive v1\.3\.0 is available\. @ (\d+) (\d+)/;
    try {
      await app.waitDiag("tick: e2e version 1.2.1");
      await app.waitDiag("update available: v1.3.0");
      const control = await waitFor("the control window", () => findWindows(d, "TAVRO Zive")[0]);
      const clickOffer = (line) => {
        const [, x, y] = offer.exec(line);
        const o = windowOrigin(d, control);
        clickAt(d, o.x + Number(x), o.y + Number(y));
      };

      // First try: the host stops a third of the way in.
      release.cutNext = true;
      clickOffer(await app.waitDiag(offer));
      const failed = await app.waitDiag("update install failed: ");
      assert.match(failed, /download failed/);
      // The offer is back; the installed program and the data folder are as they were.
      await waitFor("the offer again", () => app.diagLines().filter((l) => offer.test(l)).length >= 2);
      assert.equal(sha256(readFileSync(installed)), before);
      assert.deepEqual(readdirSync(join(dataHome, "app.tavro.zive", "updates")), []);
      assert.deepEqual(readdirSync(installDir), ["tavro-zive"]);

      // Second try: the whole archive.
      const again = app.diagLines().filter((l) => offer.test(l)).pop();
      clickOffer(again);
      await app.waitDiag("tick: e2e version 1.3.0", 120000);
      const lines = app.diagLines();
      assert.ok(lines.some((l) => /tick: e2e banner Downloading v1\.3\.0… \d+%/.test(l)), "progress was shown");
      // The same process id runs the new program, from the installed place.
      assert.equal(app.proc.exitCode, null);
      assert.equal(readFileSync(`/proc/${app.proc.pid}/cmdline`, "utf8").split("\0")[0], installed);
      assert.equal(sha256(readFileSync(installed)), sha256(readFileSync(nextBinary)));
      assert.deepEqual(readdirSync(installDir), ["tavro-zive"]);
      assert.deepEqual(readdirSync(join(dataHome, "app.tavro.zive", "updates")), []);
      assert.equal(sha256(readFileSync(binary)), buildTree, "the build tree is untouched");
      // The new version asks again and finds nothing newer.
      await waitFor("the second check", () => release.requests.filter((u) => u === "/latest.json").length >= 2);
    } catch (e) {
      console.log(app.diagLines().filter((l) => /e2e|update|err:/.test(l)).slice(-30).join("\n"));
      console.log(app.stdout.slice(-2000), app.stderr.slice(-2000));
      throw e;
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
});
