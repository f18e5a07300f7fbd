// The worlds' environment images, made by the build's own script into a temporary folder and
// handed out by a test's server under the paths the worlds ask for.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const FILES = {
  "farm_field_puresky_1k.hdr": "image/vnd.radiance",
  "wildflower_field.jpg": "image/jpeg",
};

/** Routes "<prefix>/env/<file>" → the made file, for every environment image. */
export function envRoutes(prefix = "") {
  const dir = mkdtempSync(join(tmpdir(), "tavro-env-"));
  try {
    execFileSync(process.execPath, [fileURLToPath(new URL("../../../scripts/make-env-images.mjs", import.meta.url)), dir]);
    const routes = {};
    for (const [name, type] of Object.entries(FILES)) routes[`${prefix}/env/${name}`] = { body: readFileSync(join(dir, name)), type };
    return routes;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
