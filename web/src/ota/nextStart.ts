// Worlds of the control window's catalogue that the output window cannot draw before the
// next start: they came with an engine taken up after the output's own module pass, and the
// output is never reloaded under a show. The boot pass writes the set once; the show reads it.

let ids: ReadonlySet<string> = new Set();

export function nextStartWorlds(): ReadonlySet<string> {
  return ids;
}

export function setNextStartWorlds(next: Iterable<string>): void {
  ids = new Set(next);
}
