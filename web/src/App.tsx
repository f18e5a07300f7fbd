import { useSyncExternalStore } from "react";
import { accountStatus, accountVersion, subscribeAccount } from "./account/store";
import { WelcomeGate } from "./account/WelcomeGate";
import { DEV_TOOLS } from "./devTools";
import { diag } from "./diag";
import { windowLabel } from "./host";
import { OutputView } from "./output/OutputView";
import { SpikeView } from "./spike/SpikeView";
import { WorldView } from "./world/WorldView";
import "./shell/shell.css";

const label = windowLabel();
const isOutput = label === "output";
// Read once, as the page loads: the frame streamer replaces the whole control window.
const showSpike = DEV_TOOLS && !isOutput && typeof location !== "undefined" && location.hash === "#spike";
diag(`boot: window label='${label}' → ${isOutput ? "output view" : "control view"}`);

function ControlRoot() {
  useSyncExternalStore(subscribeAccount, accountVersion);
  if (accountStatus() === null) return <WelcomeGate />;
  return <WorldView />;
}

export function App() {
  if (isOutput) return <OutputView />;
  if (showSpike) return <SpikeView />;
  return <ControlRoot />;
}
