import { useSyncExternalStore } from "react";
import { accountStatus, accountVersion, subscribeAccount } from "./account/store";
import { WelcomeGate } from "./account/WelcomeGate";
import { diag } from "./diag";
import { windowLabel } from "./host";
import { OutputView } from "./output/OutputView";
import { UpdateBanner } from "./UpdateBanner";
import { WorldView } from "./world/WorldView";
import "./shell/shell.css";

const label = windowLabel();
const isOutput = label === "output";
diag(`boot: window label='${label}' → ${isOutput ? "output view" : "control view"}`);

function ControlRoot() {
  useSyncExternalStore(subscribeAccount, accountVersion);
  if (accountStatus() === null) return <WelcomeGate />;
  return (
    <div className="control-root">
      <UpdateBanner />
      <WorldView />
    </div>
  );
}

export function App() {
  if (isOutput) return <OutputView />;
  return <ControlRoot />;
}
