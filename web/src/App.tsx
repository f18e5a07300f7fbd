import { diag } from "./diag";
import { windowLabel } from "./host";
import { OutputExits } from "./output/OutputExits";

const label = windowLabel();
const isOutput = label === "output";
diag(`boot: window label='${label}' → ${isOutput ? "output view" : "control view"}`);

export function App() {
  if (isOutput)
    return (
      <div className="output-root">
        <OutputExits />
      </div>
    );
  return (
    <div className="control-root">
      <h1>TAVRO Zive</h1>
    </div>
  );
}
