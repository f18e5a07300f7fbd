// @vitest-environment jsdom
// Which root the control window shows when its address ends in "#spike": the frame streamer
// in a development build, the normal gate in a packaging build.
import { afterEach, describe, expect, it, vi } from "vitest";


const flags = vi.hoisted(() => ({ devTools: true }));
vi.mock("./devTools", () => ({
  get DEV_TOOLS() {
    return flags.devTools;
  },
}));
vi.mock("./host", () => import("./test/hostFake"));

afterEach(() => {
  vi.resetModules();
  location.hash = "";
});

async function renderApp(): Promise<string> {
  // The host never answers (the mock's module outlives the module resets).
  const { fake } = (await import("./host")) as unknown as typeof import("./test/hostFake");
  fake.reply = () => new Promise(() => {});
  const { App } = await import("./App");
  const { mount } = await import("./test/dom");
  const m = await mount(<App />);
  const text = m.container.textContent ?? "";
  await m.unmount();
  return text;
}

describe("the #spike address", () => {
  it.each([
    { devTools: true, hash: "#spike", spike: true },
    { devTools: false, hash: "#spike", spike: false },
    { devTools: true, hash: "", spike: false },
    { devTools: true, hash: "#spiked", spike: false },
  ])("development build $devTools, fragment '$hash': streamer shown $spike", async ({ devTools, hash, spike }) => {
    flags.devTools = devTools;
    location.hash = hash;
    const text = await renderApp();
    expect(text.includes("Output spike")).toBe(spike);
  });
});
