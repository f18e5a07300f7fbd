// The embedded display face (Changa, shell.css) is loaded before the first render,
// so nothing paints in the fallback face and then jumps.
import { diag } from "./diag";

// A page that is being replaced (the output window reloads once the control window has its
// worlds) has its font fetch cancelled: that is not a failure of the font.
let leaving = false;
if (typeof window !== "undefined") {
  const leave = () => {
    leaving = true;
  };
  window.addEventListener("beforeunload", leave);
  window.addEventListener("pagehide", leave);
}

export function loadDisplayFont(): Promise<void> {
  if (typeof document === "undefined" || !document.fonts) return Promise.resolve();
  return document.fonts.load("700 16px Changa").then(
    (faces) => {
      if (faces.length === 0 && !leaving) diag("err: display font: Changa not loaded");
    },
    (e: unknown) => {
      if (!leaving) diag(`err: display font: ${String(e)}`);
    },
  );
}
