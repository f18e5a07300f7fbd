// Jitter buffer between the host's PCM chunks and the audio graph. Chunks arrive from the
// page's main thread at irregular times; the ring holds a small cushion and is locked onto
// it by dropping or repeating at most one frame per render quantum, so latency stays low
// and bounded without audible resampling.

// Decay per frame of the last sample while no data is buffered: a soft fade, not a click.
const CONCEAL_DECAY = 0.85;
// Slack around the cushion before the drift control steps in, and headroom above it before
// the reader jumps straight back (a main-thread stall delivering a burst), in seconds.
const TOLERANCE_S = 0.03;
const HEADROOM_S = 0.12;
const DEFAULT_TARGET_MS = 120;
// Quanta between two readings of the stream's position sent to the page (about 21 ms).
const CLOCK_QUANTA = 8;

class NativePcmProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const sr = sampleRate;
    const opts = (options && options.processorOptions) || {};
    const targetMs = typeof opts.targetMs === "number" && Number.isFinite(opts.targetMs) ? opts.targetMs : DEFAULT_TARGET_MS;
    this.sr = sr;
    this.target = Math.max(256, Math.round((targetMs / 1000) * sr));
    this.tol = Math.round(TOLERANCE_S * sr);
    this.max = this.target + Math.round(HEADROOM_S * sr);
    this.size = Math.max(2 * sr, this.max + sr);
    this.l = new Float32Array(this.size);
    this.r = new Float32Array(this.size);
    this.w = 0;
    this.rd = 0;
    this.avail = 0;
    this.primed = false;
    this.lastL = 0;
    this.lastR = 0;
    this.underrun = 0;
    this.statAcc = 0;
    // "stat" is a debugging aid: posted only when asked for, since the application reads none.
    this.stats = opts.stats === true;
    this.channels = 2;
    // Set while a break of the sound is to be told to the page (below).
    this.broke = false;
    // Frames fed so far: the stream position of the next frame to play is fed - avail.
    this.fed = 0;
    this.clockIn = 0;
    this.port.onmessage = (e) => this.onMessage(e);
  }

  onMessage(e) {
    const d = e.data;
    if (!d) return;
    if (d.type === "feedPort") {
      const port = d.port || (e.ports && e.ports[0]);
      if (!port) return;
      this.channels = d.channels;
      port.onmessage = (m) => this.feed(m.data, this.channels);
      return;
    }
    if (d.pcm) this.feed(d.pcm, d.channels);
  }

  feed(data, channels) {
    const s = data instanceof Float32Array ? data : new Float32Array(data);
    const ch = channels >= 1 ? Math.floor(channels) : 2;
    const frames = Math.floor(s.length / ch);
    this.fed += frames;
    const size = this.size;
    for (let f = 0, i = 0; f < frames; f++, i += ch) {
      this.l[this.w] = s[i];
      this.r[this.w] = ch > 1 ? s[i + 1] : s[i];
      this.w = (this.w + 1) % size;
      if (this.avail < size) this.avail++;
      else this.rd = (this.rd + 1) % size; // full: the oldest frame is overwritten
    }
  }

  skipTo(frames) {
    const excess = this.avail - frames;
    this.rd = (this.rd + excess) % this.size;
    this.avail = frames;
  }

  process(_inputs, outputs) {
    const out = outputs[0];
    if (!out || out.length === 0) return true;
    const L = out[0];
    const R = out.length > 1 ? out[1] : null;
    const n = L.length;

    if (!this.primed) {
      if (this.avail < this.target) {
        L.fill(0);
        if (R) R.fill(0);
        this.tick(n);
        return true;
      }
      this.primed = true;
      this.broke = true;
      if (this.avail > this.target) this.skipTo(this.target);
    }
    if (this.avail > this.max) {
      this.skipTo(this.target);
      this.broke = true;
    }

    const drop = this.avail > this.target + this.tol;
    const repeat = this.avail < this.target - this.tol && this.avail > 0;
    if (drop) {
      this.rd = (this.rd + 1) % this.size;
      this.avail--;
    }
    for (let i = 0; i < n; i++) {
      if (repeat && i === n - 1) {
        // the last frame again, consuming nothing
      } else if (this.avail > 0) {
        this.lastL = this.l[this.rd];
        this.lastR = this.r[this.rd];
        this.rd = (this.rd + 1) % this.size;
        this.avail--;
        if (this.underrun > 0) this.broke = true; // back after a gap
        this.underrun = 0;
      } else {
        if (this.underrun === 0) this.broke = true;
        this.lastL *= CONCEAL_DECAY;
        this.lastR *= CONCEAL_DECAY;
        this.underrun++;
      }
      L[i] = this.lastL;
      if (R) R[i] = this.lastR;
    }
    // A sustained gap rebuilds the cushion before playing again.
    if (this.underrun > this.target) this.primed = false;
    // The page times the music by the stream's own position, which drops, repeats, gaps and
    // jumps of this buffer do not move: `frame` (the context's frame after this quantum)
    // played the stream up to `stream`. Where the sound stopped, jumped or started again the
    // spectrum rises in every band at once, like a hit; `broke` tells the analysis so.
    if (this.broke || ++this.clockIn >= CLOCK_QUANTA) {
      const frame = (typeof currentFrame === "number" ? currentFrame : 0) + n;
      this.port.postMessage({ type: "clock", frame, stream: this.fed - this.avail, broke: this.broke });
      this.broke = false;
      this.clockIn = 0;
    }
    this.tick(n);
    return true;
  }

  tick(n) {
    if (!this.stats) return;
    this.statAcc += n;
    if (this.statAcc >= this.sr) {
      this.port.postMessage({ type: "stat", latencyMs: Math.round((this.avail / this.sr) * 1000), primed: this.primed });
      this.statAcc = 0;
    }
  }
}

registerProcessor("native-pcm", NativePcmProcessor);
