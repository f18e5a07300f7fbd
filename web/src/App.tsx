import { diag } from "./diag";
import { windowLabel } from "./host";
import { OutputView } from "./output/OutputView";
import { ShowRuntime } from "./world/ShowRuntime";

const label = windowLabel();
const isOutput = label === "output";
diag(`boot: window label='${label}' → ${isOutput ? "output view" : "control view"}`);

export function App() {
  if (isOutput) return <OutputView />;
  return (
    <div className="control-root">
      <h1>TAVRO Zive</h1>
      <ShowRuntime />
    </div>
  );
}
