// Stands in for the host module in unit tests: `vi.mock("../host", () => import("../test/hostFake"))`.
// The bare fake host underneath records every command and delivers host events; every command
// is answered through `fake.reply`, which a test replaces (null by default). Byte channels the
// page opens are kept in `fake.channels`, for the test to deliver their messages.
import { makeBareHost } from "./fakeHost";

export type { FakeHost } from "./fakeHost";

export interface HostCall {
  cmd: string;
  args: Record<string, unknown>;
}

const answerNull = (_cmd: string, _args: Record<string, unknown>): Promise<unknown> => Promise.resolve(null);
const host = makeBareHost((cmd, args) => fake.reply(cmd, args));

export const fake = {
  calls: host.calls as HostCall[],
  listeners: host.listeners,
  label: "main",
  /** The host's answer to a command; null by default. */
  reply: answerNull,
  channels: [] as Channel[],
  /** An event whose `listen` throws at once, as a page without the event bridge does. */
  listenThrows: null as string | null,
  reset(): void {
    this.calls.length = 0;
    this.listeners.clear();
    this.label = "main";
    this.reply = answerNull;
    this.channels.length = 0;
    this.listenThrows = null;
  },
  /** Delivers a host event to this page's listeners. */
  emit(event: string, payload: unknown): void {
    host.emit(event, payload);
  },
  callsOf(cmd: string): HostCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  },
};

export function windowLabel(): string {
  return fake.label;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return host.invoke(cmd, args) as Promise<T>;
}

export function invokeRaw<T = unknown>(cmd: string, bytes: Uint8Array): Promise<T> {
  return host.invoke(cmd, { bytes }) as Promise<T>;
}

export function listen<T = unknown>(event: string, cb: (e: { event: string; payload: T }) => void): Promise<() => void> {
  if (event === fake.listenThrows) throw new Error("no event bridge");
  return host.listen(event, cb as (e: { event: string; payload: unknown }) => void);
}

/** As the real bridge: a page-to-page event travels as the event plug-in's command. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

export type UnlistenFn = () => void;

/** A byte channel; the test calls its `onmessage` as the host's messages would. */
export class Channel {
  readonly id: number;
  onmessage: (data: ArrayBuffer) => void = () => {};
  closed = false;

  constructor() {
    this.id = fake.channels.length + 1;
    fake.channels.push(this);
  }

  close(): void {
    this.closed = true;
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
