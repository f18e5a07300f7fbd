// Media sources of the layered pipeline: an image or a video, uploaded into
// a texture the composite shader samples.

export interface SourceSpec {
  kind: "image" | "video" | string;
  ref: string;
  loop?: boolean;
  fit?: "cover" | "contain";
}

export interface LayerSource {
  load(gl: WebGL2RenderingContext): Promise<void>;
  update(): void;
  texture(): WebGLTexture | null;
  aspect(): number;
  dispose(): void;
}

const DEFAULT_ASPECT = 16 / 9;

function makeTexture(gl: WebGL2RenderingContext): WebGLTexture | null {
  const tex = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, tex);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  // one black pixel until the media arrives
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([0, 0, 0, 255]));
  return tex;
}

class ImageSource implements LayerSource {
  private gl: WebGL2RenderingContext | null = null;
  private tex: WebGLTexture | null = null;
  private ratio = DEFAULT_ASPECT;

  constructor(private readonly spec: SourceSpec) {}

  load(gl: WebGL2RenderingContext): Promise<void> {
    this.gl = gl;
    this.tex = makeTexture(gl);
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.crossOrigin = "anonymous";
      img.onload = () => {
        if (!this.gl || !this.tex) return resolve();
        this.ratio = img.naturalWidth / Math.max(1, img.naturalHeight);
        gl.bindTexture(gl.TEXTURE_2D, this.tex);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, img);
        resolve();
      };
      img.onerror = () => reject(new Error("image load failed: " + this.spec.ref));
      img.src = this.spec.ref;
    });
  }

  update(): void {}

  texture(): WebGLTexture | null {
    return this.tex;
  }

  aspect(): number {
    return this.ratio;
  }

  dispose(): void {
    if (this.gl && this.tex) this.gl.deleteTexture(this.tex);
    this.gl = null;
    this.tex = null;
  }
}

class VideoSource implements LayerSource {
  private gl: WebGL2RenderingContext | null = null;
  private tex: WebGLTexture | null = null;
  private video: HTMLVideoElement | null = null;
  private ratio = DEFAULT_ASPECT;

  constructor(private readonly spec: SourceSpec) {}

  load(gl: WebGL2RenderingContext): Promise<void> {
    this.gl = gl;
    this.tex = makeTexture(gl);
    const video = document.createElement("video");
    this.video = video;
    video.muted = true;
    video.playsInline = true;
    video.loop = this.spec.loop ?? true;
    video.crossOrigin = "anonymous";
    return new Promise((resolve, reject) => {
      video.onloadeddata = () => {
        this.ratio = video.videoWidth / Math.max(1, video.videoHeight) || DEFAULT_ASPECT;
        void video.play().catch(() => undefined);
        resolve();
      };
      video.onerror = () => reject(new Error("video load failed: " + this.spec.ref));
      video.src = this.spec.ref;
    });
  }

  update(): void {
    const { gl, tex, video } = this;
    if (!gl || !tex || !video || video.readyState < 2) return;
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
  }

  texture(): WebGLTexture | null {
    return this.tex;
  }

  aspect(): number {
    return this.ratio;
  }

  dispose(): void {
    if (this.video) {
      this.video.pause();
      this.video.removeAttribute("src");
      this.video.load();
    }
    if (this.gl && this.tex) this.gl.deleteTexture(this.tex);
    this.gl = null;
    this.tex = null;
    this.video = null;
  }
}

export function createSource(spec: SourceSpec): LayerSource {
  if (spec.kind === "image") return new ImageSource(spec);
  if (spec.kind === "video") return new VideoSource(spec);
  throw new Error("source kind not supported in skeleton: " + String(spec.kind));
}

/** An image data address of a test pattern: gradient, 24 circles and a 16 × 9 grid; empty without a 2D context. */
export function createTestPatternDataUrl(w = 1280, h = 720): string {
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext("2d");
  if (!g) return "";
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, "#3ee7ff");
  grad.addColorStop(0.5, "#7c5bff");
  grad.addColorStop(1, "#ff4d9d");
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  for (let i = 0; i < 24; i++) {
    g.globalAlpha = 0.12;
    g.fillStyle = i % 2 === 0 ? "#ffffff" : "#000000";
    g.beginPath();
    g.arc((i * 97) % w, (i * 211) % h, 40 + (i % 5) * 30, 0, Math.PI * 2);
    g.fill();
  }
  g.globalAlpha = 0.25;
  g.strokeStyle = "#ffffff";
  g.lineWidth = 2;
  for (let c = 0; c <= 16; c++) {
    g.beginPath();
    g.moveTo((c * w) / 16, 0);
    g.lineTo((c * w) / 16, h);
    g.stroke();
  }
  for (let r = 0; r <= 9; r++) {
    g.beginPath();
    g.moveTo(0, (r * h) / 9);
    g.lineTo(w, (r * h) / 9);
    g.stroke();
  }
  g.globalAlpha = 1;
  return canvas.toDataURL("image/png");
}
