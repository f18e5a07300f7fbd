// The worlds a bench script runs: the ids it was given, or every 3D world, each of which
// has a browser test named after its id.
import { readdirSync } from "node:fs";

export function worldIds(given) {
  if (given.length > 0) return given;
  const testDir = new URL("../../web/tests/browser/", import.meta.url);
  return readdirSync(testDir)
    .map((n) => /^world-(.+)\.test\.mjs$/.exec(n)?.[1])
    .filter((id) => id !== undefined)
    .sort();
}
