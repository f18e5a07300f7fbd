// Stands in for the host bridge in unit tests: `vi.mock("../host", () => import("../testing/hostFake"))`.
// Records every command, answers through a replaceable function, and delivers host events.
type Listener = (event: { event: string; payload: unknown }) => void;

export interface HostCall {
  cmd: string;
  args: Record<string, unknown>;
}

export const fake = {
  calls: [] as HostCall[],
  listeners: new Map<string, Set<Listener>>(),
  label: "main",
  /** The host's answer to a command; null by default. */
  reply: (_cmd: string, _args: Record<string, unknown>): Promise<unknown> => Promise.resolve(null),
  reset(): void {
    this.calls.length = 0;
    this.listeners.clear();
    this.label = "main";
    this.reply = () => Promise.resolve(null);
  },
  /** Delivers a host event to this page's listeners. */
  emit(event: string, payload: unknown): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb({ event, payload });
  },
  callsOf(cmd: string): HostCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  },
};

export function windowLabel(): string {
  return fake.label;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  fake.calls.push({ cmd, args });
  return fake.reply(cmd, args) as Promise<T>;
}

export async function listen<T = unknown>(event: string, cb: (e: { event: string; payload: T }) => void): Promise<() => void> {
  let set = fake.listeners.get(event);
  if (!set) fake.listeners.set(event, (set = new Set()));
  const entry = cb as Listener;
  set.add(entry);
  return () => {
    set!.delete(entry);
  };
}

/** As the real bridge: a page-to-page event travels as the event plug-in's command. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

export type UnlistenFn = () => void;
