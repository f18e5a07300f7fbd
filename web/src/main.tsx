import "./bootTrap";
import "./audio/nativeCapture";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { diag } from "./diag";
import { windowLabel } from "./host";
import { getSetlist, hiddenIds, hydrateLibrary } from "./library/store";
import { CONTROL_BOOT_KEYS, OUTPUT_BOOT_KEYS, hydrateSettingsKv } from "./settingsKv";
import { hydrateThumbs, thumbTick } from "./ui/thumbStore";
import { installShowServices } from "./world/services";
import { registerAppWorlds } from "./worlds";
import "./styles.css";

function render(): void {
  const el = document.getElementById("root");
  if (!el) return;
  createRoot(el).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

/** What a window loads before its first render, started together; each step catches and
 * logs its own failure, so the render normally waits for all of them. */
function bootSteps(): Promise<unknown>[] {
  // Both windows register the same worlds, so the ids on the wire resolve in either.
  registerAppWorlds();
  if (windowLabel() === "output") {
    return [hydrateSettingsKv(OUTPUT_BOOT_KEYS)];
  }
  installShowServices({ hiddenIds, getSetlist, thumbTick });
  // Thumbnails are not needed for the first render: cards show their gradients until then.
  hydrateThumbs().catch((e: unknown) => diag(`err: thumbs boot: ${String(e)}`));
  return [hydrateSettingsKv(CONTROL_BOOT_KEYS), hydrateLibrary()];
}

// A step that fails without catching ends the wait: the window renders at once and the
// other steps go on in the background.
Promise.all(bootSteps()).then(render, render);
