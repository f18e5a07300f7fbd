// Test page of the layered visual pipeline: the engine's own pieces on the
// page, driven by the test through `window.layered`.

import { EngineHost, VisualInstance, createTestPatternDataUrl, emptyAudioFrame, syntheticAudioFrame } from "@tavro/engine";

declare global {
  interface Window {
    layered: unknown;
    layeredReady: boolean;
  }
}

window.layered = { EngineHost, VisualInstance, createTestPatternDataUrl, emptyAudioFrame, syntheticAudioFrame };
window.layeredReady = true;
