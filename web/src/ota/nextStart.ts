// Worlds of the control window's catalogue that the output window cannot draw before the
// next start: they came with an engine taken up after the output's own module pass, and the
// output is never reloaded under a show. Each boot of the control page writes the set; the
// show reads it.
import type { InstalledModule } from "@tavro/engine";

let ids: ReadonlySet<string> = new Set();

export function nextStartWorlds(): ReadonlySet<string> {
  return ids;
}

export function setNextStartWorlds(next: Iterable<string>): void {
  ids = new Set(next);
}

const START_KEY = "tavro.ota.startInstalled";

function isInstalledList(x: unknown): x is InstalledModule[] {
  return Array.isArray(x) && x.every((m) => m !== null && typeof m === "object" && typeof m.name === "string" && typeof m.version === "string");
}

/**
 * The installed list as the store held it when this application start began, which is what
 * the output window activated. The control page may be loaded again during a start (after a
 * crash, or by hand) while the output page runs on: the first load's list is kept in the
 * page session, which a reload keeps and a new start does not have. Unreadable storage
 * gives this load's own list.
 */
export function installedAtStart(stored: InstalledModule[]): InstalledModule[] {
  try {
    const kept = readKept();
    if (kept) return kept;
    sessionStorage.setItem(START_KEY, JSON.stringify(stored));
  } catch {
    // No page session: this load's list is the best known.
  }
  return stored;
}

function readKept(): InstalledModule[] | null {
  const text = sessionStorage.getItem(START_KEY);
  try {
    const kept: unknown = text === null ? null : JSON.parse(text);
    return isInstalledList(kept) ? kept : null;
  } catch {
    return null;
  }
}
