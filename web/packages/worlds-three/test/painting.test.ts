// Living Painting's pure parts: which image it shows, where its depth map is, and the
// cover fit that crops rather than stretches.
import { describe, expect, it } from "vitest";
import { coverFit, DEFAULT_IMG, depthPath, imagePath } from "../src/painting";

describe("Living Painting image paths", () => {
  it.each([
    ["", DEFAULT_IMG],
    ["?img=", DEFAULT_IMG],
    ["?other=1", DEFAULT_IMG],
    ["?img=/scenes/lake.jpg", "/scenes/lake.jpg"],
    ["?img=https%3A%2F%2Fcdn.example%2Fa.png", "https://cdn.example/a.png"],
  ])("search %j shows %s", (search, want) => {
    expect(imagePath(search)).toBe(want);
  });

  it.each([
    ["/scenes/mushroom-forest.webp", "/scenes/mushroom-forest-depth.png"],
    ["/a/b.PNG", "/a/b-depth.png"],
    ["/a/b.Jpg", "/a/b-depth.png"],
    ["/a/b.jpeg", "/a/b-depth.png"],
    ["/a/b.png.webp", "/a/b.png-depth.png"],
    ["/a/b.gif", "/a/b.gif"],
    ["/a.jpeg/b", "/a.jpeg/b"],
  ])("the depth map of %s is %s", (image, want) => {
    expect(depthPath(image)).toBe(want);
  });
});

describe("cover fit", () => {
  it.each([
    // screen aspect, image aspect, shown fraction of width (u) and height (v)
    [16 / 9, 1, 1, 9 / 16],
    [9 / 16, 1, 9 / 16, 1],
    [1.5, 1.5, 1, 1],
  ])("screen %d on image %d shows u %d, v %d", (screen, image, u, v) => {
    const fit = coverFit(screen, image);
    expect(fit.u).toBeCloseTo(u, 12);
    expect(fit.v).toBeCloseTo(v, 12);
    expect(Math.max(fit.u, fit.v)).toBe(1);
  });
});
