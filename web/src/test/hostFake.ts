// Stands in for the host module in unit tests: `vi.mock("../host", () => import("../test/hostFake"))`.
// The bare fake host underneath records every command and delivers host events; every command
// is answered through `fake.reply`, which a test replaces (null by default).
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
  reset(): void {
    this.calls.length = 0;
    this.listeners.clear();
    this.label = "main";
    this.reply = answerNull;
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

export function listen<T = unknown>(event: string, cb: (e: { event: string; payload: T }) => void): Promise<() => void> {
  return host.listen(event, cb as (e: { event: string; payload: unknown }) => void);
}

/** As the real bridge: a page-to-page event travels as the event plug-in's command. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

export type UnlistenFn = () => void;
