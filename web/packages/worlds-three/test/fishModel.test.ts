// The reef's generated hero fish: a well-formed GLB whose one mesh has the size and
// orientation the world scales and steers, with its three PNG textures.
import { describe, expect, it } from "vitest";
// @ts-expect-error the generator is a plain build script without types
import { fishGlb } from "../../../scripts/make-fish.mjs";

describe("hero fish model", () => {
  const glb: Buffer = fishGlb();
  const jsonLen = glb.readUInt32LE(12);
  const json = JSON.parse(glb.subarray(20, 20 + jsonLen).toString("utf8"));
  const binStart = 20 + jsonLen + 8;

  it("is glTF 2.0 binary with a JSON and a BIN chunk of the declared lengths", () => {
    expect(glb.readUInt32LE(0)).toBe(0x46546c67);
    expect(glb.readUInt32LE(4)).toBe(2);
    expect(glb.readUInt32LE(8)).toBe(glb.length);
    expect(glb.readUInt32LE(16)).toBe(0x4e4f534a);
    expect(glb.readUInt32LE(20 + jsonLen + 4)).toBe(0x004e4942);
    expect(glb.readUInt32LE(20 + jsonLen)).toBe(json.buffers[0].byteLength);
    expect(binStart + json.buffers[0].byteLength).toBe(glb.length);
    for (const v of json.bufferViews) expect(v.byteOffset + v.byteLength).toBeLessThanOrEqual(json.buffers[0].byteLength);
  });

  it("holds one node with one mesh about 0.64 along z, 0.29 high and 0.14 across, all indices in range", () => {
    expect(json.nodes).toEqual([{ name: "BarramundiFish", mesh: 0 }]);
    const prim = json.meshes[0].primitives[0];
    expect(Object.keys(prim.attributes).sort()).toEqual(["NORMAL", "POSITION", "TANGENT", "TEXCOORD_0"]);
    const pos = json.accessors[prim.attributes.POSITION];
    const size = [0, 1, 2].map((k) => pos.max[k] - pos.min[k]);
    expect(size[2]).toBeCloseTo(0.64, 2);
    expect(size[1]).toBeCloseTo(0.29, 2);
    expect(size[0]).toBeCloseTo(0.14, 2);
    const idx = json.accessors[prim.indices];
    const view = json.bufferViews[idx.bufferView];
    const indices = new Uint16Array(glb.buffer.slice(glb.byteOffset + binStart + view.byteOffset, glb.byteOffset + binStart + view.byteOffset + view.byteLength));
    expect(indices.length % 3).toBe(0);
    expect(Math.max(...indices)).toBeLessThan(pos.count);
  });

  it("has a PBR material with base-colour, metallic-roughness (also occlusion) and normal PNGs", () => {
    const m = json.materials[0];
    expect(m.pbrMetallicRoughness.baseColorTexture.index).toBe(0);
    expect(m.pbrMetallicRoughness.metallicRoughnessTexture.index).toBe(1);
    expect(m.occlusionTexture.index).toBe(1);
    expect(m.normalTexture.index).toBe(2);
    expect(json.images).toHaveLength(3);
    for (const img of json.images) {
      expect(img.mimeType).toBe("image/png");
      const v = json.bufferViews[img.bufferView];
      expect(glb.subarray(binStart + v.byteOffset, binStart + v.byteOffset + 8)).toEqual(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]));
    }
  });
});
