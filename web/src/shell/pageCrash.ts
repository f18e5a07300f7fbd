// When a window's page process dies, the host reloads that window and tells the control
// window, which shows it as a warning: the show kept going, but the performer should know.
import { listen, windowLabel } from "../host";
import { pushAlert } from "./alerts";

export interface PageCrash {
  window: string;
  reason: string;
}

export function pageCrashText(c: PageCrash): string {
  const which = c.window === "output" ? "output window" : "control window";
  return `The ${which}'s page ${c.reason} and was reloaded.`;
}

if (windowLabel() === "main") {
  // At module evaluation, so the listener exists by the time a reloaded page has loaded.
  void listen<PageCrash>("page-crashed", (e) => {
    const p = e.payload;
    if (p && typeof p.window === "string" && typeof p.reason === "string") pushAlert("warn", pageCrashText(p));
  });
}
