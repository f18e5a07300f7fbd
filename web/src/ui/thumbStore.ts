// World thumbnails: the control window photographs its preview once per world, after the
// world has held the stage for a few seconds, and keeps the picture as a small JPEG under
// the application data folder. Later starts find the files and never take them again.
import { diag } from "../diag";
import { convertFileSrc } from "../host";
import { exists, mkdir, readDir, readTextFile, writeFile } from "../host/fs";
import { appDataDir, join } from "../host/path";
import { drawerFor, type Drawer } from "./thumbDrawers";
import { errorText } from "../errorText";
import { versionStore } from "../versionStore";

export const THUMB_W = 320;
export const THUMB_H = 180;
export const SETTLE_MS = 5000;
const JPEG_QUALITY = 0.82;

// A refused write (full disk, read-only folder) is almost always the folder's fault, not the
// world's, so after a failed save no picture is taken for a while; the pause doubles with
// each failure in a row, and one success ends it.
const RETRY_FIRST_MS = 30_000;
const RETRY_MAX_MS = 300_000;

const FILE_RE = /^(.+)\.jpg$/;
/** Beside the pictures: world id → the renderer that drew its picture. */
const DRAWN_BY_FILE = "renderers.json";

let folderP: Promise<string> | null = null;
const urls = new Map<string, string>();
const drawnBy = new Map<string, string>();
let hydrated = false;
let settleId: string | null = null;
let settleAt = 0;
let busy = false;
let failStreak = 0;
let blockedUntil = -Infinity;
const changes = versionStore();

function bump(): void {
  changes.notify();
}

/** The thumbs folder, resolved on first use and kept once known. */
function folder(): Promise<string> {
  if (!folderP) {
    folderP = appDataDir().then((dir) => join(dir, "tavro-media", "thumbs"));
    folderP.catch(() => {
      folderP = null;
    });
  }
  return folderP;
}

/**
 * The file name of a world's picture. Downloaded worlds bring their own ids, which may hold
 * "/" or "..", so the id is percent-encoded: the name can never leave the folder, and plain
 * ids (letters, digits, "-", ".") keep their own name.
 */
export function thumbFileName(id: string): string {
  return encodeURIComponent(id) + ".jpg";
}

/** The world id of a file in the folder, or null for a file that is not a picture of ours. */
export function idFromFileName(name: string): string | null {
  const m = FILE_RE.exec(name);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

/** Boot scan: every picture already in the folder. Always resolves. */
export async function hydrateThumbs(): Promise<void> {
  try {
    const dir = await folder();
    if (await exists(dir)) {
      let found = 0;
      for (const entry of await readDir(dir)) {
        const id = idFromFileName(entry.name);
        if (id === null) continue;
        urls.set(id, convertFileSrc(`${dir}/${entry.name}`));
        found += 1;
      }
      await readDrawnBy(dir);
      if (found > 0) bump();
    }
    hydrated = true;
    diag(`tick: thumbs hydrated — ${urls.size} cached`);
  } catch (e) {
    diag(`err: thumbs hydrate: ${errorText(e)}`);
    hydrated = true;
  }
}

async function readDrawnBy(dir: string): Promise<void> {
  const path = `${dir}/${DRAWN_BY_FILE}`;
  try {
    if (!(await exists(path))) return;
    const parsed: unknown = JSON.parse(await readTextFile(path));
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return;
    for (const [id, by] of Object.entries(parsed)) if (typeof by === "string") drawnBy.set(id, by);
  } catch (e) {
    // Without the record every picture is kept as it is.
    diag(`err: thumbs renderers: ${errorText(e)}`);
  }
}

/**
 * A picture is taken again when another renderer draws the world now. A picture
 * without a record is kept, except of a 3D world: those were drawn by a stand-in.
 */
function stale(id: string, drawer: Drawer | undefined): boolean {
  if (!drawer || drawer.by === null) return false;
  const was = drawnBy.get(id);
  if (was !== undefined) return was !== drawer.by;
  return drawer.mode === "three";
}

export function thumbUrl(id: string): string | null {
  return urls.get(id) ?? null;
}

export function thumbsVersion(): number {
  return changes.version();
}

export function subscribeThumbs(listener: () => void): () => void {
  return changes.subscribe(listener);
}

/**
 * Called by the engine loop right after each preview render. `eligible`: no cross-fade and
 * render quality at least 0.6; `now`: the loop's clock in ms. Without a picture to take this
 * is a few comparisons.
 */
export function thumbTick(canvas: HTMLCanvasElement, id: string, eligible: boolean, now: number): void {
  const drawer = drawerFor(id);
  if (!hydrated || busy) return;
  // A stand-in's picture would be kept under the world's own id.
  if (drawer && drawer.by === null) {
    settleId = null;
    return;
  }
  if (urls.has(id) && !stale(id, drawer)) return;
  if (!eligible) {
    settleId = null;
    return;
  }
  if (settleId !== id) {
    settleId = id;
    settleAt = now;
    return;
  }
  if (now - settleAt < SETTLE_MS) return;
  if (now < blockedUntil) return;

  // The copy has to happen now: a WebGL canvas's content is only defined until the frame is
  // presented.
  let small: HTMLCanvasElement;
  try {
    small = document.createElement("canvas");
    small.width = THUMB_W;
    small.height = THUMB_H;
    const ctx = small.getContext("2d");
    if (!ctx) return;
    ctx.drawImage(canvas, 0, 0, THUMB_W, THUMB_H);
  } catch {
    // A canvas that cannot be drawn yet (no size, lost context): the next tick tries again.
    return;
  }

  busy = true;
  save(small, id, now, drawer?.by ?? undefined).finally(() => {
    busy = false;
  });
}

function encode(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve, reject) => {
    try {
      canvas.toBlob(resolve, "image/jpeg", JPEG_QUALITY);
    } catch (e) {
      reject(e);
    }
  });
}

async function save(small: HTMLCanvasElement, id: string, startedAt: number, by: string | undefined): Promise<void> {
  try {
    const blob = await encode(small);
    if (!blob) return;
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const dir = await folder();
    if (!(await exists(dir))) await mkdir(dir, { recursive: true });
    const path = `${dir}/${thumbFileName(id)}`;
    await writeFile(path, bytes);
    urls.set(id, convertFileSrc(path));
    if (by !== undefined) {
      drawnBy.set(id, by);
      await writeFile(`${dir}/${DRAWN_BY_FILE}`, new TextEncoder().encode(JSON.stringify(Object.fromEntries(drawnBy))));
    }
    failStreak = 0;
    blockedUntil = -Infinity;
    bump();
    diag(`tick: thumbnail captured for '${id}'`);
  } catch (e) {
    failStreak += 1;
    blockedUntil = startedAt + Math.min(RETRY_FIRST_MS * 2 ** (failStreak - 1), RETRY_MAX_MS);
    diag(`err: thumbnail save '${id}': ${errorText(e)}`);
  }
}

/** The art of a world without a picture: two hues derived from its id. */
export function gradientHues(id: string): [number, number] {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (h * 31 + id.charCodeAt(i)) >>> 0;
  const h1 = h % 360;
  const h2 = (h1 + 70 + (h % 140)) % 360;
  return [h1, h2];
}

export function gradientFor(id: string): string {
  const [h1, h2] = gradientHues(id);
  return `linear-gradient(130deg, hsl(${h1} 62% 30%), hsl(${h2} 70% 42%))`;
}
