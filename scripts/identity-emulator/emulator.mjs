// The identity service's own local emulator (Auth only), for ./run and the system tests:
// started on free ports of 127.0.0.1 with update checks off, ready when it says so, stopped
// by its pid.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, openSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const firebaseBin = join(here, "node_modules", ".bin", "firebase");

/** A demo project: the emulator then never reaches for a real one. */
export const PROJECT = "demo-tavro-zive";
/** The emulator takes any key; this one only has the form of a real one. */
export const EMULATOR_KEY = "local-emulator-key-0000000000000000000";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Starts the emulator. `dir` holds its configuration and logs; with `keep` its accounts are
 * imported from and exported to `keep` (a folder) across runs.
 * Returns { url, origin, project, pid, env, stop(), reset(), oobCodes() }.
 */
export async function startEmulator({ dir, keep, timeoutMs = 90000, env = {} } = {}) {
  if (!existsSync(firebaseBin)) throw new Error(`identity emulator not installed: ${firebaseBin}`);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const [auth, hub, logging] = [await freePort(), await freePort(), await freePort()];
  // The hub and the logging port would otherwise take 4400 and 4500, and a second run
  // beside this one would fail on them.
  const config = {
    emulators: {
      auth: { host: "127.0.0.1", port: auth },
      hub: { host: "127.0.0.1", port: hub },
      logging: { host: "127.0.0.1", port: logging },
      ui: { enabled: false },
    },
  };
  const configPath = join(dir, "firebase.json");
  writeFileSync(configPath, JSON.stringify(config, null, 2));
  const args = ["emulators:start", "--only", "auth", "--project", PROJECT, "--config", configPath];
  if (keep) {
    mkdirSync(keep, { recursive: true, mode: 0o700 });
    if (existsSync(join(keep, "firebase-export-metadata.json"))) args.push("--import", keep);
    args.push("--export-on-exit", keep);
  }
  // Its log shows every sign-in link: readable by the user only.
  const logPath = join(dir, "emulator.log");
  const log = openSync(logPath, "a", 0o600);
  chmodSync(logPath, 0o600);
  const child = spawn(firebaseBin, args, {
    cwd: dir,
    env: { ...process.env, CI: "true", NO_UPDATE_NOTIFIER: "1", ...env },
    stdio: ["ignore", log, log],
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const origin = `http://127.0.0.1:${auth}`;

  let gone = false;
  exited.then(() => (gone = true));
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (gone) throw new Error(`identity emulator ended before it was ready; see ${logPath}`);
    try {
      const r = await fetch(origin + "/");
      if (r.ok && (await r.json())?.authEmulator?.ready === true) break;
    } catch {}
    if (Date.now() > end) {
      child.kill("SIGKILL");
      throw new Error(`identity emulator not ready after ${timeoutMs} ms; see ${logPath}`);
    }
    await sleep(200);
  }

  const api = `${origin}/emulator/v1/projects/${PROJECT}`;
  return {
    origin,
    url: `${origin}/identitytoolkit.googleapis.com`,
    project: PROJECT,
    pid: child.pid,
    logPath,
    exited,
    /** What the application needs to use this emulator. */
    env: {
      TAVRO_IDENTITY_URL: `${origin}/identitytoolkit.googleapis.com`,
      TAVRO_IDENTITY_KEY: EMULATOR_KEY,
      TAVRO_SIGNIN_PAGE_URL: "http://localhost/signin",
      TAVRO_AUTH_DOMAIN_URL: "http://localhost",
    },
    /** Every sign-in link the emulator would have mailed, oldest first. */
    async oobCodes() {
      const r = await fetch(`${api}/oobCodes`);
      return (await r.json()).oobCodes ?? [];
    },
    /** Removes every account (and with them the codes). */
    async reset() {
      await fetch(`${api}/accounts`, { method: "DELETE" });
    },
    /** Stops it by its pid; with `keep` it exports its accounts first. */
    async stop(graceMs = 15000) {
      if (gone) return;
      child.kill("SIGINT");
      const t = setTimeout(() => child.kill("SIGKILL"), graceMs);
      await exited;
      clearTimeout(t);
    },
  };
}
