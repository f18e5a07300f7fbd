// A stand-in 2D canvas for building world pieces under node: every drawing call
// is accepted and does nothing; image data is real bytes so painters that write
// pixels still run. Pieces' motion, not their pictures, is what these tests read.
class FakeCtx {
  canvas: FakeCanvas;
  constructor(canvas: FakeCanvas) {
    this.canvas = canvas;
    return new Proxy(this, {
      get(target, key) {
        if (key in target) return (target as unknown as Record<PropertyKey, unknown>)[key];
        return () => ({ addColorStop() {} });
      },
      set(target, key, value) {
        (target as unknown as Record<PropertyKey, unknown>)[key] = value;
        return true;
      },
    });
  }
  createImageData(w: number, h: number) {
    return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) };
  }
  getImageData(_x: number, _y: number, w: number, h: number) {
    return this.createImageData(w, h);
  }
  measureText(s: string) {
    return { width: 8 * s.length };
  }
}

class FakeCanvas {
  constructor(public width: number, public height: number) {}
  getContext() {
    return new FakeCtx(this);
  }
}

export function installFakeCanvas(): void {
  const g = globalThis as unknown as { OffscreenCanvas: unknown; document: unknown };
  g.OffscreenCanvas ??= FakeCanvas;
  // A few worlds paint on a DOM canvas directly.
  g.document ??= {
    createElement: () => new FakeCanvas(300, 150),
    createElementNS: () => new FakeCanvas(300, 150),
  };
}
