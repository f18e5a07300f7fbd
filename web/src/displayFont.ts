// The embedded display face (Changa, shell.css) is loaded before the first render,
// so nothing paints in the fallback face and then jumps.
import { diag } from "./diag";
import { pageLeaving } from "./pageLife";

/**
 * Resolves once every style sheet the page links has loaded (or failed): the module script
 * runs without waiting for them, and before the sheet that declares the face has arrived
 * the font list knows no Changa (a loaded machine showed the fallback face and an error).
 */
function linkedStyles(): Promise<void> {
  const pending = Array.from(document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')).filter((l) => !l.sheet);
  return Promise.all(
    pending.map(
      (l) =>
        new Promise<void>((done) => {
          l.addEventListener("load", () => done(), { once: true });
          l.addEventListener("error", () => done(), { once: true });
        }),
    ),
  ).then(() => undefined);
}

export function loadDisplayFont(): Promise<void> {
  if (typeof document === "undefined" || !document.fonts) return Promise.resolve();
  return linkedStyles()
    .then(() => document.fonts.load("700 16px Changa"))
    .then(
      (faces) => {
        if (faces.length === 0 && !pageLeaving()) diag("err: display font: Changa not loaded");
      },
      (e: unknown) => {
        if (!pageLeaving()) diag(`err: display font: ${String(e)}`);
      },
    );
}
