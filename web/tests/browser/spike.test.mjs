// The frame streamer on real WebGL2 (Chromium on SwiftShader): fenced read-backs, the bytes
// and header it posts, the test pattern's counter, and the limits that keep a slow host from
// building a queue.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { pictureRig } from "./rig.mjs";

const W = 64;
const H = 36;
const ORANGE = [255, 115, 26];
const GREY = [13, 13, 13];
const near = (got, want) => got.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= 2);

describe("frame streamer", () => {
  let rig;
  before(async () => {
    rig = await pictureRig("spike");
  });
  after(async () => {
    await rig?.close();
  });

  test("posts every frame with its header, top row first, the frame id in the counter cells", async () => {
    const page = await rig.open();
    await page.evaluate(({ W, H }) => rig.setup(W, H, { auto: true }), { W, H });
    assert.ok((await page.evaluate(() => rig.framesUntil("posted", 8))) >= 8);
    const posted = await page.evaluate(() => rig.posted());
    let last = -1;
    for (const p of posted) {
      assert.equal(p.header.magic, 0x54415646);
      assert.equal(p.header.width, W);
      assert.equal(p.header.height, H);
      assert.equal(p.header.flags, 0, "frames are never marked bottom-up");
      assert.equal(p.length, W * H * 4);
      assert.ok(p.header.sequence > last, "sequence numbers are frame ids, rising");
      last = p.header.sequence;
    }
    for (let i = 0; i < posted.length; i++) {
      const id = posted[i].header.sequence;
      for (let k = 0; k < 16; k++) {
        const px = await page.evaluate(({ i, x, y }) => rig.pixel(i, x, y), { i, x: k * (W / 16) + 2, y: H - 1 });
        const want = (id >> k) & 1 ? ORANGE : GREY;
        assert.ok(near(px, want), `frame ${id} cell ${k}: ${px} is not ${want}`);
      }
      assert.equal((await page.evaluate(({ i }) => rig.pixel(i, 1, 1), { i }))[3], 255);
    }
    // The posted frame is the drawing buffer read bottom row first: its top row is the
    // pattern's bright edge (value 0.6), the rows above the counter its dark one (about 0.27).
    const luma = async (y) => {
      let s = 0;
      for (let x = 0; x < W; x += 4) {
        const [r, g, b] = await page.evaluate(({ x, y }) => rig.pixel(0, x, y), { x, y });
        s += Math.max(r, g, b);
      }
      return s / (W / 4);
    };
    assert.ok((await luma(0)) > (await luma(H - 3)) + 40);
    await page.evaluate(() => rig.dispose());
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a host that answers slowly never has more than three frames open; the rest are dropped and counted", async () => {
    const page = await rig.open();
    await page.evaluate(({ W, H }) => rig.setup(W, H, { auto: false }), { W, H });
    assert.ok((await page.evaluate(() => rig.framesUntil("sendDrops", 10))) >= 10);
    const s = await page.evaluate(() => rig.stats());
    assert.equal(s.maxOpen, 3);
    assert.equal(s.open, 3);
    assert.match(s.debug, /^cap=\d+ sent=3 stallDrops=\d+ sendDrops=\d+ inflight=\d+ sending=3 head=(signaled|pending|none)$/);
    // Once the host answers, frames flow again.
    await page.evaluate(() => rig.answerAll());
    assert.ok((await page.evaluate(() => rig.framesUntil("posted", 4))) >= 4);
    await page.close();
  });

  test("a frame larger than the streamer's maximum is a stall drop and reads nothing", async () => {
    const page = await rig.open();
    await page.evaluate(({ W, H }) => rig.setup(W, H, { auto: true }), { W, H });
    await page.evaluate(({ W, H }) => rig.frames(1, [W + 1, H]), { W, H });
    await page.evaluate(() => rig.frames(3));
    const s = await page.evaluate(() => rig.stats());
    assert.match(s.debug, /^cap=3 /);
    assert.match(s.debug, /stallDrops=1 /);
    assert.ok((await page.evaluate(() => rig.posted())).every((p) => p.header.width === W));
    assert.match(await page.evaluate(() => rig.compileError()), /^shader compile failed: /);
    await page.close();
  });
});
