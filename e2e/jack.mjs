// A private dummy JACK server for MIDI system tests, and virtual controllers on it. The
// server has a name of its own, so parallel runs never share ports.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { binary, waitFor } from "./lib.mjs";

/** The virtual controller tool, built beside the application. */
export const midiSend = join(dirname(binary), "midi-send");

/**
 * JACK keeps the servers of the machine in one shared-memory table of eight entries. The entry
 * of a server that died without unregistering (killed with its test run) is freed only when a
 * server of the same name registers again, and every server here has a name of its own, so such
 * leftovers fill the table until each new server fails with "Too many servers already active".
 * With no JACK server running on the machine, the table holds nothing but leftovers: it goes,
 * and the next server makes a new one.
 */
function clearLeftoverRegistry() {
  if (spawnSync("pgrep", ["-x", "jackd"]).status === 0) return;
  rmSync("/dev/shm/jack-shm-registry", { force: true });
}

/** Starts `jackd -d dummy`; returns { name, env, controller(), stop() }. env reaches only it. */
export async function startJack() {
  clearLeftoverRegistry();
  const name = `tavro-e2e-${process.pid}-${randomBytes(3).toString("hex")}`;
  const env = { ...process.env, JACK_DEFAULT_SERVER: name, JACK_NO_AUDIO_RESERVATION: "1", JACK_NO_START_SERVER: "1" };
  // A client that misses the server's cycle for longer than the client timeout is thrown out
  // (500 ms by default): on a loaded machine that is the application's input, and notes stop
  // arriving. The timeout is raised far beyond any stall the machine shows.
  const server = spawn("jackd", ["-n", name, "-t", "30000", "-d", "dummy", "-r", "48000", "-p", "256"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  server.stderr.on("data", (d) => (log += d));
  const controllers = new Set();
  try {
    await waitFor(
      "the dummy JACK server",
      () => server.exitCode === null && spawnSync("jack_wait", ["-c"], { env, encoding: "utf8" }).stdout.trim() === "running",
      20000,
      100,
    );
  } catch (e) {
    server.kill("SIGKILL");
    e.message += `\n${log}`;
    throw e;
  }
  return {
    name,
    env,
    /** A virtual MIDI output `client:port`; resolves once the port exists. */
    async controller(client, port) {
      if (!existsSync(midiSend)) throw new Error(`${midiSend} is not built`);
      const proc = spawn(midiSend, [client, port], { env, stdio: ["pipe", "pipe", "pipe"] });
      controllers.add(proc);
      let out = "";
      const waiting = [];
      proc.stdout.on("data", (d) => {
        out += d;
        let nl;
        while ((nl = out.indexOf("\n")) >= 0) {
          const line = out.slice(0, nl);
          out = out.slice(nl + 1);
          const w = waiting.shift();
          if (w) w(line);
        }
      });
      const exited = new Promise((r) => proc.on("exit", r));
      const next = () => new Promise((r) => waiting.push(r));
      const ready = await Promise.race([next(), exited.then(() => "exited")]);
      if (ready !== "ready") throw new Error(`midi-send did not start: ${ready}`);
      return {
        /** Plays a note-on; resolves with the wall-clock time it left, in microseconds. */
        async on(note, velocity = 100, channel = 0) {
          const sent = next();
          proc.stdin.write(`on ${note} ${velocity} ${channel}\n`);
          return Number((await sent).split(" ")[1]);
        },
        /** Closes the port, as unplugging the controller does. */
        async close() {
          proc.stdin.end("quit\n");
          await exited;
          controllers.delete(proc);
        },
      };
    },
    async stop() {
      for (const p of controllers) p.kill("SIGTERM");
      server.kill("SIGTERM");
      await new Promise((r) => (server.exitCode !== null ? r() : server.on("exit", r)));
    },
  };
}
