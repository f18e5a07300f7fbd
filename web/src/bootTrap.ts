// Evaluated before every other application module (first import of main), so that an
// error thrown while the rest of the bundle is evaluated still reaches the host's log.
import { diag } from "./diag";

window.addEventListener("error", (ev: ErrorEvent) => {
  diag(`err: window.onerror: ${ev.message} @ ${ev.filename}:${ev.lineno}:${ev.colno}`);
});

/** An error's stack; WebKit's stacks list only frames, so the name and message go first. */
export function errorWithStack(e: Error): string {
  const head = String(e);
  const stack = e.stack ?? "";
  if (!stack) return head;
  return stack.startsWith(head) ? stack : `${head}\n${stack}`;
}

window.addEventListener("unhandledrejection", (ev: PromiseRejectionEvent) => {
  const reason: unknown = ev.reason;
  diag(`err: unhandled rejection: ${reason instanceof Error ? errorWithStack(reason) : String(reason)}`);
});
