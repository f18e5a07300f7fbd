// A private PulseAudio server for system tests: null sinks, tone files and players, all
// owned by the test and stopped by it.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sleep, waitFor, HANG_MS } from "./lib.mjs";

/** Whether this user may start programs at a real-time priority (root, or CAP_SYS_NICE). */
function canRunRealtime() {
  try {
    execFileSync("chrt", ["-f", "20", "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

/**
 * Starts `pulseaudio -n` with the given module lines (the native protocol is added).
 * Returns { env, dir, tone(), play(), stop() }; env points clients at this server only.
 * With `realtime`, the server and the players run at a real-time priority where the user
 * may (as a desktop's sound server and a DJ program do): on a loaded machine they then keep
 * the music continuous, and what the application hears is what was played.
 */
export async function startPulse(modules, { realtime = false } = {}) {
  const rtOk = realtime && canRunRealtime();
  const rt = (cmd, args) => (rtOk ? ["chrt", ["-f", "20", cmd, ...args]] : [cmd, args]);
  const dir = mkdtempSync(join(tmpdir(), "tavro-pulse-"));
  const runtime = join(dir, "runtime");
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const env = {
    ...process.env,
    PULSE_RUNTIME_PATH: runtime,
    XDG_RUNTIME_DIR: runtime,
    PULSE_SERVER: `unix:${join(runtime, "native")}`,
    PULSE_STATE_PATH: join(dir, "state"),
    HOME: dir, // no cookie or client.conf of the machine's user
  };
  const args = [
    "--daemonize=no",
    "--exit-idle-time=-1",
    "--system=false",
    "--use-pid-file=no",
    "-n",
    "--log-target=stderr",
    ...modules.map((m) => `--load=${m}`),
    "--load=module-native-protocol-unix auth-anonymous=1",
  ];
  const server = spawn(...rt("pulseaudio", args), { env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  server.stderr.on("data", (d) => (log += d));
  const procs = new Set();
  const ready = () => {
    try {
      execFileSync("pactl", ["info"], { env, stdio: "ignore" });
      return true;
    } catch {
      return false;
    }
  };
  try {
    await waitFor("the private PulseAudio server", () => server.exitCode === null && ready(), HANG_MS, 100);
  } catch (e) {
    server.kill("SIGKILL");
    throw new Error(`${e.message}\n${log}`);
  }
  return {
    env,
    dir,
    get log() {
      return log;
    },
    /** Writes a stereo 16-bit WAV of a sine at `hz`, amplitude `amp`, `seconds` long. */
    tone(name, hz, amp, seconds) {
      const path = join(dir, name);
      execFileSync("sox", ["-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", String(seconds), "sine", String(hz), "vol", String(amp)]);
      return path;
    },
    /** Starts a program (paplay, or a shell running players) with this server's env. */
    spawn(cmd, cmdArgs) {
      const p = spawn(...rt(cmd, cmdArgs), { env, stdio: "ignore", detached: true });
      procs.add(p);
      p.on("exit", () => procs.delete(p));
      return p;
    },
    pactl(...a) {
      return execFileSync("pactl", a, { env, encoding: "utf8" });
    },
    async stop() {
      for (const p of procs) {
        try {
          process.kill(-p.pid, "SIGKILL"); // the player's own process group: shells and their children
        } catch {
          // already gone
        }
      }
      server.kill("SIGTERM");
      const end = Date.now() + 3000;
      while (server.exitCode === null && server.signalCode === null && Date.now() < end) await sleep(50);
      if (server.exitCode === null && server.signalCode === null) server.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
