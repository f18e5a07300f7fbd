// The embedded display face (Changa, shell.css) is loaded before the first render,
// so nothing paints in the fallback face and then jumps.
import { diag } from "./diag";
import { pageLeaving } from "./pageLife";

export function loadDisplayFont(): Promise<void> {
  if (typeof document === "undefined" || !document.fonts) return Promise.resolve();
  return document.fonts.load("700 16px Changa").then(
    (faces) => {
      if (faces.length === 0 && !pageLeaving()) diag("err: display font: Changa not loaded");
    },
    (e: unknown) => {
      if (!pageLeaving()) diag(`err: display font: ${String(e)}`);
    },
  );
}
