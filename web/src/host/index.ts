// Page side of the host framework. Commands travel as script messages with a reply; the
// host answers {ok, value} or {ok: false, error} so that a rejection carries the host's
// plain message string rather than a wrapped Error.

type Reply = { ok: true; value: unknown } | { ok: false; error: string };

interface MessageHandler {
  postMessage(msg: unknown): Promise<unknown>;
}

interface Internals {
  label: string;
  testHooks?: boolean;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __TAVRO_INTERNALS__?: Internals;
    __TAVRO_IPC__?: { dispatch(event: string, payload: unknown): void };
  }
  // eslint-disable-next-line no-var
  var __tavroTest: { host: HostApi } | undefined;
}

export type EventCallback<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

export interface HostApi {
  invoke: typeof invoke;
  listen: typeof listen;
}

/** The label of the window this page runs in, set by the host before any script runs. */
export function windowLabel(): string {
  return window.__TAVRO_INTERNALS__?.label ?? "main";
}

function handler(): MessageHandler {
  const h = window.webkit?.messageHandlers?.tavro;
  if (!h) throw new Error("host bridge unavailable");
  return h;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const raw = (await handler().postMessage({ cmd, args })) as Reply | string;
  const reply: Reply = typeof raw === "string" ? (JSON.parse(raw) as Reply) : raw;
  if (reply.ok) return reply.value as T;
  throw reply.error;
}

const listeners = new Map<string, Set<EventCallback>>();

window.__TAVRO_IPC__ = {
  dispatch(event: string, payload: unknown) {
    const set = listeners.get(event);
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb({ event, payload });
      } catch (e) {
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  },
};

/** Listens for a host event addressed to this window; resolves with the unsubscribe. */
export async function listen<T = unknown>(event: string, cb: EventCallback<T>): Promise<UnlistenFn> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = cb as EventCallback;
  set.add(entry);
  return () => {
    set!.delete(entry);
  };
}

if (window.__TAVRO_INTERNALS__?.testHooks) {
  globalThis.__tavroTest = { host: { invoke, listen } };
}
