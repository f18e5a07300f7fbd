// The environment images the build makes for the 3D worlds: three's own loader must read the
// skies as 1024 × 512 with a sun brighter than 1, and the field photo must be 2:1.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FloatType } from "three";
import { RGBELoader } from "three/examples/jsm/loaders/RGBELoader.js";

const script = resolve(__dirname, "../../../../scripts/make-env-images.mjs");
let dir = "";

/** Width and height from a JPEG's first start-of-frame segment. */
function jpegSize(b: Buffer): { w: number; h: number } {
  expect([b[0], b[1]]).toEqual([0xff, 0xd8]);
  let i = 2;
  while (i < b.length) {
    const marker = b[i + 1];
    const len = b.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc3) return { h: b.readUInt16BE(i + 5), w: b.readUInt16BE(i + 7) };
    i += 2 + len;
  }
  throw new Error("no frame header");
}

// Each run of the generator draws every image in full: a few seconds on an idle machine, well
// over a minute on a busy two-core one. Nothing here measures time, so the limit only catches a hang.
const GENERATOR_LIMIT_MS = 300_000;

describe("environment images", () => {
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), "tavro-env-"));
    execFileSync(process.execPath, [script, dir]);
  }, GENERATOR_LIMIT_MS);
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it.each(["farm_field_puresky_1k.hdr", "qwantani_sunset_puresky_1k.hdr"])("%s decodes to 1024 × 512 with a sun above 1", (name) => {
    const bytes = readFileSync(join(dir, name));
    const loader = new RGBELoader().setDataType(FloatType);
    const tex = loader.parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    expect([tex.width, tex.height]).toEqual([1024, 512]);
    const data = tex.data as Float32Array;
    let max = 0;
    let finite = true;
    for (let i = 0; i < data.length; i++) {
      if (!Number.isFinite(data[i])) finite = false;
      if (data[i] > max) max = data[i];
    }
    expect(finite).toBe(true);
    expect(max).toBeGreaterThan(1);
    // Not flat: the zenith row differs from the horizon row.
    const row = (y: number) => data[(y * 1024 + 512) * 4 + 2];
    expect(Math.abs(row(2) - row(250))).toBeGreaterThan(0.05);
  });

  it("the field photo is a 2:1 JPEG, the same bytes on every build", () => {
    const a = readFileSync(join(dir, "wildflower_field.jpg"));
    const { w, h } = jpegSize(a);
    expect(w).toBe(2 * h);
    const again = mkdtempSync(join(tmpdir(), "tavro-env-"));
    try {
      execFileSync(process.execPath, [script, again]);
      expect(readFileSync(join(again, "wildflower_field.jpg")).equals(a)).toBe(true);
      expect(readFileSync(join(again, "farm_field_puresky_1k.hdr")).equals(readFileSync(join(dir, "farm_field_puresky_1k.hdr")))).toBe(true);
    } finally {
      rmSync(again, { recursive: true, force: true });
    }
  }, GENERATOR_LIMIT_MS);
});
