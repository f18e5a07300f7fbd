import "./bootTrap";
import "./audio/nativeCapture";
import "./shell/pageCrash";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { hydrateAccount } from "./account/store";
import { App } from "./App";
import { diag } from "./diag";
import { loadDisplayFont } from "./displayFont";
import { invoke, windowLabel } from "./host";
import { hydrateKeymap } from "./keymap";
import { hydrateLibrary } from "./library/store";
import { initOta, initOtaCachedOnly } from "./ota";
import { hydrateOverlays } from "./overlay/store";
import { CONTROL_BOOT_KEYS, OUTPUT_BOOT_KEYS, hydrateSettingsKv } from "./settingsKv";
import { hydrateReact } from "./show/reactStore";
import { hydrateThumbs } from "./ui/thumbStore";
import { initRemoteFlags } from "./remoteFlags";
import { registerAppWorlds } from "./worlds";
import { installControlServices } from "./world/controlServices";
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

/** What a window loads before its first render, started together. Each step catches and
 * logs its own failure, so the render normally waits for all of them. */
function bootSteps(): Promise<unknown>[] {
  if (windowLabel() === "output") {
    // The output window never waits on the network: it runs on what is cached.
    return [initOtaCachedOnly().then(registerAppWorlds), hydrateSettingsKv(OUTPUT_BOOT_KEYS), loadDisplayFont()];
  }
  initRemoteFlags();
  // Thumbnails are not needed for the first render: cards show their gradients until then.
  hydrateThumbs().catch((e: unknown) => diag(`err: thumbs boot: ${String(e)}`));
  return [
    // The module pass may swap the engine: the application's worlds land in the live one.
    // The host then reloads the output window only when it is not on screen; a parked or
    // presented one keeps its page and takes a world this pass stored when a state names it.
    initOta()
      .then(registerAppWorlds)
      .then(() => invoke("reload_output"))
      .catch(() => {}),
    hydrateLibrary(),
    hydrateKeymap(),
    hydrateOverlays(),
    hydrateReact(),
    hydrateSettingsKv(CONTROL_BOOT_KEYS),
    hydrateAccount(),
    loadDisplayFont(),
  ];
}

// The show runtime reads the live capture, the library and the thumbnails through its services.
installControlServices();

// A step that fails without catching ends the wait: the window renders at once and the
// other steps go on in the background.
Promise.all(bootSteps()).then(render, render);
