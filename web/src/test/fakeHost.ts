// A stand-in for the host behind `invoke` and `listen`: the store's settings, the file
// system plug-in on an in-memory folder tree, events pushed by the test, and a log of every
// command the page sent. Everything above the host boundary runs for real.
type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  settings: Map<string, string>;
  files: Map<string, Uint8Array>;
  dirs: Set<string>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Map<string, Handler>;
  listeners: Map<string, Set<(e: { event: string; payload: unknown }) => void>>;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, cb: (e: { event: string; payload: unknown }) => void) => Promise<() => void>;
  emit: (event: string, payload?: unknown) => void;
  on: (cmd: string, fn: Handler) => void;
  sent: (cmd: string) => Record<string, unknown>[];
  diag: () => string[];
}

export const DATA_DIR = "/data/app.tavro.zive";

function joinPaths(parts: string[]): string {
  const out: string[] = [];
  for (const p of parts.join("/").split("/")) {
    if (p === "" || p === ".") continue;
    if (p === "..") out.pop();
    else out.push(p);
  }
  return "/" + out.join("/");
}

/**
 * The host with no commands of its own: `unknown` answers what no handler takes (by default
 * the command is refused, as the real host refuses a command it does not know).
 */
export function makeBareHost(
  unknown: (cmd: string, args: Record<string, unknown>) => unknown = (cmd) => {
    throw `unknown command ${cmd}`;
  },
): FakeHost {
  const h: FakeHost = {
    settings: new Map(),
    files: new Map(),
    dirs: new Set(),
    calls: [],
    handlers: new Map(),
    listeners: new Map(),
    invoke(cmd, args = {}) {
      h.calls.push({ cmd, args });
      // A handler's own promise is handed back as it is, so a test's answer settles on the
      // same turn it would from the real bridge.
      try {
        const fn = h.handlers.get(cmd);
        return Promise.resolve(fn ? fn(args) : unknown(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    async listen(event, cb) {
      let set = h.listeners.get(event);
      if (!set) h.listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => set!.delete(cb);
    },
    emit(event, payload = null) {
      for (const cb of [...(h.listeners.get(event) ?? [])]) cb({ event, payload });
    },
    on(cmd, fn) {
      h.handlers.set(cmd, fn);
    },
    sent(cmd) {
      return h.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    diag() {
      return h.sent("output_diag").map((a) => a.text as string);
    },
  };
  return h;
}

/** The host with the settings store, the path and file system plug-ins, and quiet diagnostics. */
export function makeFakeHost(): FakeHost {
  const h = makeBareHost();
  h.on("output_diag", () => null);
  h.on("store_get_setting", (a) => h.settings.get(a.key as string) ?? null);
  h.on("store_set_setting", (a) => {
    h.settings.set(a.key as string, a.value as string);
    return null;
  });
  h.on("plugin:path|resolve_directory", () => DATA_DIR);
  h.on("plugin:path|join", (a) => joinPaths(a.paths as string[]));
  h.on("plugin:fs|mkdir", (a) => {
    h.dirs.add(a.path as string);
    return null;
  });
  h.on("plugin:fs|write_file", (a) => {
    const path = a.path as string;
    if (!h.dirs.has(path.slice(0, path.lastIndexOf("/")))) throw "No such file or directory (os error 2)";
    h.files.set(path, Uint8Array.from(atob(a.data as string), (c) => c.charCodeAt(0)));
    return null;
  });
  h.on("plugin:fs|remove", (a) => {
    if (!h.files.delete(a.path as string)) throw "No such file or directory (os error 2)";
    return null;
  });
  h.on("overlay_update", () => null);
  h.on("track_event", () => null);
  return h;
}
