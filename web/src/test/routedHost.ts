// The host module as the component tests see it: `invoke` and `listen` go to the fake host
// a test set last in `hostRef.host`, the rest of the module is whatever the file hands in
// (the real module, or nothing). A file mocks the module with
//   vi.mock("../host", async (orig) => (await import("../test/routedHost")).routedHost(await orig()));
// The holder lives on the global object: the files reset the module registry before each
// case, and the mock's factory then loads this module afresh, whose own holder would be a
// new, empty one.
import type { FakeHost } from "./fakeHost";

type Holder = { host: FakeHost };
const KEY = Symbol.for("tavro.test.routedHost");
const global = globalThis as unknown as Record<symbol, Holder | undefined>;

export const hostRef: Holder = (global[KEY] ??= { host: null as unknown as FakeHost });

export function routedHost<T extends object>(rest: T) {
  return {
    ...rest,
    invoke: (cmd: string, args?: Record<string, unknown>) => hostRef.host.invoke(cmd, args),
    listen: (e: string, cb: never) => hostRef.host.listen(e, cb),
  };
}
