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
    __TAVRO_IPC__?: {
      dispatch(event: string, payload: unknown): void;
      channel(id: number, base64: string): void;
    };
  }
  // eslint-disable-next-line no-var
  var __tavroTest: { host: HostApi } | undefined;
}

export type EventCallback<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

export interface HostApi {
  invoke: typeof invoke;
  invokeRaw: typeof invokeRaw;
  listen: typeof listen;
  emitTo: typeof emitTo;
  Channel: typeof Channel;
  convertFileSrc: typeof convertFileSrc;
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
  // Sent as JSON text so that toJSON (channels) applies and nothing needs structured cloning.
  return unwrap<T>(await handler().postMessage(JSON.stringify({ cmd, args })));
}

function unwrap<T>(answer: unknown): T {
  const reply = (typeof answer === "string" ? JSON.parse(answer) : answer) as Reply;
  if (reply.ok) return reply.value as T;
  throw reply.error;
}

/**
 * Calls a command whose argument is a byte body (a posted frame). Script messages carry text
 * only, so the bytes go as the body of a POST to the host's command scheme.
 */
export async function invokeRaw<T = unknown>(cmd: string, bytes: Uint8Array): Promise<T> {
  const res = await fetch(`ipc://localhost/${encodeURIComponent(cmd)}`, {
    method: "POST",
    body: bytes as Uint8Array<ArrayBuffer>,
  });
  return unwrap<T>(await res.json());
}

const listeners = new Map<string, Set<EventCallback>>();
const channels = new Map<number, Channel>();
let nextChannelId = 1;

function decodeBase64(b64: string): ArrayBuffer {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

/**
 * A byte channel: the host sends binary messages into it, in order, each as one
 * ArrayBuffer. It belongs to this page load; pass it as a command argument.
 */
export class Channel {
  readonly id: number;
  onmessage: (data: ArrayBuffer) => void = () => {};

  constructor() {
    this.id = nextChannelId++;
    channels.set(this.id, this);
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

window.__TAVRO_IPC__ = {
  channel(id: number, base64: string) {
    const ch = channels.get(id);
    if (!ch) return;
    try {
      ch.onmessage(decodeBase64(base64));
    } catch (e) {
      queueMicrotask(() => {
        throw e;
      });
    }
  },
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

/** Sends an event to the pages of one window ("perf-settings" to "output"). */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

/** The asset-protocol URL of a file below the application data folder's served folders. */
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

if (window.__TAVRO_INTERNALS__?.testHooks) {
  globalThis.__tavroTest = { host: { invoke, invokeRaw, listen, emitTo, Channel, convertFileSrc } };
}
