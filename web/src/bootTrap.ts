// Evaluated before every other application module (first import of main), so that an
// error thrown while the rest of the bundle is evaluated still reaches the host's log.
import { diag } from "./diag";

window.addEventListener("error", (ev: ErrorEvent) => {
  diag(`err: window.onerror: ${ev.message} @ ${ev.filename}:${ev.lineno}:${ev.colno}`);
});

window.addEventListener("unhandledrejection", (ev: PromiseRejectionEvent) => {
  const reason: unknown = ev.reason;
  const text = reason instanceof Error ? reason.stack ?? String(reason) : String(reason);
  diag(`err: unhandled rejection: ${text}`);
});
