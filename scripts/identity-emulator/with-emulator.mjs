#!/usr/bin/env node
// Runs a command (the application) beside the identity service's local emulator, unless
// the environment already names an identity service: the emulator's accounts are kept
// under the application data folder, every sign-in link it would have mailed is printed,
// and it is stopped when the command ends.
//   node with-emulator.mjs <program> [args...]
import { spawn } from "node:child_process";
import { homedir } from "node:os";
import { join } from "node:path";
import { startEmulator } from "./emulator.mjs";

const [cmd, ...args] = process.argv.slice(2);
if (!cmd) {
  console.error("usage: with-emulator.mjs <program> [args...]");
  process.exit(2);
}

function run(env) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { stdio: "inherit", env });
    for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(sig, () => child.kill(sig));
    child.on("exit", (code, signal) => resolve(code ?? (signal ? 128 : 1)));
  });
}

// A link as a user can paste it into "Email me a link": the emulator's own key stays out.
function printable(link) {
  const u = new URL(link);
  u.searchParams.delete("apiKey");
  return u.toString();
}

if (process.env.TAVRO_IDENTITY_URL) {
  process.exit(await run(process.env));
}

const xdg = process.env.XDG_DATA_HOME?.startsWith("/") ? process.env.XDG_DATA_HOME : join(homedir(), ".local", "share");
const base = join(xdg, "app.tavro.zive", "identity-emulator");
console.log("[identity] starting the local identity service (no identity service configured)");
const emu = await startEmulator({ dir: join(base, "run"), keep: join(base, "accounts") });
console.log(`[identity] local identity service ready on ${emu.origin}; its sign-in links are printed here`);

// Links of earlier runs (kept with the accounts) were printed then.
let seen = (await emu.oobCodes().catch(() => [])).length;
let polling = true;
const poll = (async () => {
  while (polling) {
    try {
      const codes = await emu.oobCodes();
      for (const c of codes.slice(seen)) {
        if (c.requestType !== "EMAIL_SIGNIN") continue;
        console.log(`[identity] sign-in link for ${c.email}: ${printable(c.oobLink)}`);
        console.log(`[identity]   or open it in the application: xdg-open 'tavro-live://signin?mode=signIn&oobCode=${c.oobCode}'`);
      }
      seen = Math.max(seen, codes.length);
    } catch {}
    await new Promise((r) => setTimeout(r, 1000));
  }
})();

const code = await run({ ...process.env, ...emu.env });
polling = false;
await poll;
await emu.stop();
process.exit(code);
