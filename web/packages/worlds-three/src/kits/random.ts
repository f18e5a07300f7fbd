// A generator of random numbers kept by a world for what it draws anew every frame
// (recycled rain drops and snowflakes). The page's Math.random hands back a fresh boxed
// number from any step the compiler has not optimised, and a test page that seeds it
// replaces it by a function of its own; this one keeps its state in a typed array (a
// number above 2^30 kept in a plain field or closure is boxed at every store) and is
// small enough to be inlined where it is drawn.

/** mulberry32, seeded once. */
export class SeededRandom {
  private readonly state = new Uint32Array(1);

  constructor(seed: number) {
    this.state[0] = seed >>> 0;
  }

  /** The next number in 0..1. */
  next(): number {
    const a = (this.state[0] = (this.state[0] + 0x6d2b79f5) >>> 0);
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  /** A number in a..b. */
  range(a: number, b: number): number {
    return a + this.next() * (b - a);
  }
}

/**
 * A seed from numbers a world drew while it was built (its particles' start positions):
 * seeding a generator this way takes no draw of its own from the page's Math.random, so
 * everything built after it stays where it was. FNV-1a over the float32 bits.
 */
export function seedOf(values: Float32Array): number {
  const bits = new Uint32Array(values.buffer, values.byteOffset, values.length);
  let h = 0x811c9dc5;
  for (let i = 0; i < bits.length; i++) h = Math.imul(h ^ bits[i], 0x01000193) >>> 0;
  return h;
}
