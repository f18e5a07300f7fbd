// A Web Audio graph that records what is built on it: jsdom has none, and the machine no
// sound card. Installed with vi.stubGlobal by the tests that capture.
class FakeNode {
  connect(n: unknown) {
    return n;
  }
  disconnect() {}
  port = { postMessage: () => {} };
}

export class FakeAudioContext {
  static made = 0;
  state = "running";
  destination = new FakeNode();
  audioWorklet = { addModule: async () => {} };
  constructor(public opts: { sampleRate: number }) {
    FakeAudioContext.made++;
  }
  get sampleRate() {
    return this.opts.sampleRate;
  }
  createGain() {
    return Object.assign(new FakeNode(), { gain: { value: 1 } });
  }
  createChannelSplitter() {
    return new FakeNode();
  }
  createAnalyser() {
    return Object.assign(new FakeNode(), {
      frequencyBinCount: 1024,
      fftSize: 2048,
      smoothingTimeConstant: 0,
      getFloatFrequencyData() {},
      getByteFrequencyData() {},
      getFloatTimeDomainData() {},
    });
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    this.state = "closed";
    return Promise.resolve();
  }
}

export class FakeAudioWorkletNode extends FakeNode {}
