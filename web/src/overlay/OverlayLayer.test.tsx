// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { mount, step } from "../test/dom";
import { OverlayLayer } from "./OverlayLayer";
import { DEFAULT_MARQUEE_STYLE, type OverlayBroadcast } from "./store";

const base: OverlayBroadcast = { logo: null, marquee: null, marqueeStyle: { ...DEFAULT_MARQUEE_STYLE } };

describe("OverlayLayer", () => {
  it("draws nothing without a state or during blackout", async () => {
    const m = await mount(<OverlayLayer state={null} blackout={false} />);
    expect(m.container.innerHTML).toBe("");
    await m.rerender(<OverlayLayer state={{ ...base, logo: { url: "asset://x", size: 14, pos: "br" } }} blackout={true} />);
    expect(m.container.innerHTML).toBe("");
    await m.unmount();
  });

  it.each([
    ["tl", { top: "4%", left: "3%", transform: "" }],
    ["br", { bottom: "4%", right: "3%", transform: "" }],
    ["cc", { top: "50%", left: "50%", transform: "translateY(-50%) translateX(-50%)" }],
    ["bc", { bottom: "4%", left: "50%", transform: "translateX(-50%)" }],
  ] as const)("anchors a %s logo as an image", async (pos, want) => {
    const m = await mount(<OverlayLayer state={{ ...base, logo: { url: "asset://logo.svg", size: 20, pos } }} blackout={false} />);
    const img = m.container.querySelector("img.ov-logo") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("asset://logo.svg");
    expect(img.style.width).toBe("20%");
    for (const [k, v] of Object.entries(want)) expect(img.style.getPropertyValue(k)).toBe(v);
    expect(m.container.querySelectorAll("object, embed, iframe, svg")).toHaveLength(0);
    await m.unmount();
  });

  it("sets the marquee colour as a style property, so style text in it goes nowhere", async () => {
    const style = { ...DEFAULT_MARQUEE_STYLE, color: "red; background: url(x)", font: "mono" as const, sizeVw: 6, bottomPct: 20 };
    const m = await mount(<OverlayLayer state={{ ...base, marqueeStyle: style, marquee: { text: "hi", mode: "loop", id: 3 } }} blackout={false} />);
    const line = m.container.querySelector(".ov-marquee") as HTMLElement;
    expect(line.style.background).toBe("");
    expect(line.style.bottom).toBe("20%");
    expect(line.style.fontFamily).toContain("monospace");
    await m.unmount();
  });

  it("keeps a loop by serial, runs a once pass past later empty states, and replays it after blackout", async () => {
    const loop = (id: number, text = "loop"): OverlayBroadcast => ({ ...base, marquee: { text, mode: "loop", id } });
    const m = await mount(<OverlayLayer state={loop(1)} blackout={false} />);
    const run = () => m.container.querySelector(".ov-run") as HTMLElement | null;
    const first = run();
    await m.rerender(<OverlayLayer state={{ ...loop(1), marqueeStyle: { ...DEFAULT_MARQUEE_STYLE, color: "#f00" } }} blackout={false} />);
    expect(run()).toBe(first);
    await m.rerender(<OverlayLayer state={loop(2, "new")} blackout={false} />);
    expect(run()).not.toBe(first);
    expect(run()!.textContent).toBe("new");

    const once: OverlayBroadcast = { ...base, marquee: { text: "pass", mode: "once", id: 5 } };
    await m.rerender(<OverlayLayer state={once} blackout={false} />);
    expect(run()!.className).toBe("ov-run ov-once");
    const pass = run();
    await m.rerender(<OverlayLayer state={base} blackout={false} />);
    expect(run()).toBe(pass);
    await m.rerender(<OverlayLayer state={base} blackout={true} />);
    expect(run()).toBeNull();
    await m.rerender(<OverlayLayer state={base} blackout={false} />);
    expect(run()!.textContent).toBe("pass");
    expect(run()).not.toBe(pass); // a new element: the pass starts from the beginning
    await step(() => run()!.dispatchEvent(new Event("animationend", { bubbles: true })));
    expect(run()).toBeNull();
    // The same once serial again does not start another pass.
    await m.rerender(<OverlayLayer state={once} blackout={false} />);
    expect(run()).toBeNull();
    await m.unmount();
  });
});
