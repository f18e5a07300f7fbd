// The overlay state of the control window: logos, canned messages and the marquee. Every
// change that alters what is visible is broadcast whole, to this window's listeners and
// through the host to the output window, in one synchronous run, so quick toggles can
// never arrive out of order.
import { convertFileSrc, invoke } from "../host";
import { mkdir, remove, writeFile } from "../host/fs";
import { appDataDir, join } from "../host/path";
import { diag } from "../diag";
import { errorText } from "../errorText";
import { versionStore } from "../versionStore";

export const LOGO_SLOTS = 10;
export const MESSAGE_SLOTS = 3;

export type LogoPos = "tl" | "tc" | "tr" | "cl" | "cc" | "cr" | "bl" | "bc" | "br";
export const LOGO_POSITIONS: readonly LogoPos[] = ["tl", "tc", "tr", "cl", "cc", "cr", "bl", "bc", "br"];
export type MarqueeMode = "once" | "loop";
export type MarqueeFont = "display" | "sans" | "serif" | "mono" | "script";
export const MARQUEE_FONTS: readonly MarqueeFont[] = ["display", "sans", "serif", "mono", "script"];

export interface LogoSlot {
  file: string;
  size: number;
  pos: LogoPos;
}

export interface CannedMessage {
  id: number;
  text: string;
  mode: MarqueeMode;
}

export interface MarqueeStyle {
  font: MarqueeFont;
  color: string;
  sizeVw: number;
  bottomPct: number;
}

export interface MarqueeRun {
  text: string;
  mode: MarqueeMode;
  /** Serial of this run: a new one restarts the marquee on every layer. */
  id: number;
}

export interface OverlayBroadcast {
  logo: { url: string; size: number; pos: LogoPos } | null;
  marquee: MarqueeRun | null;
  marqueeStyle: MarqueeStyle;
}

export const DEFAULT_MARQUEE_STYLE: Readonly<MarqueeStyle> = Object.freeze({
  font: "display",
  color: "#ffffff",
  sizeVw: 4,
  bottomPct: 12,
});

const DEFAULT_SIZE = 14;
const DEFAULT_POS: LogoPos = "br";
const LOGO_EXTENSIONS = new Set(["png", "svg", "jpg", "jpeg", "webp"]);
/** A "once" pass runs 9 s on the layers; the message counts as active a little longer. */
const ONCE_ACTIVE_MS = 9500;
const MESSAGES_SAVE_MS = 400;
const STYLE_SAVE_MS = 300;
const KEY_LOGOS = "overlays.logos.v1";
const KEY_MESSAGES = "overlays.messages.v1";
const KEY_STYLE = "overlays.marquee.v1";
/** The names this store gives uploaded logos; nothing else in the logo folder is ever removed. */
const OWN_LOGO_NAME = /^logo-[0-9]-[0-9a-z]+\.(png|svg|jpg|jpeg|webp)$/;

let slots: (LogoSlot | null)[] = new Array<LogoSlot | null>(LOGO_SLOTS).fill(null);
let urls: (string | null)[] = new Array<string | null>(LOGO_SLOTS).fill(null);
let showing: number | null = null;
let messages: CannedMessage[] = [];
let activeId: number | null = null;
let lastAdhoc = "";
let style: MarqueeStyle = { ...DEFAULT_MARQUEE_STYLE };
let serial = 0;
let nextMessageId = 1;
let mediaDir: string | null = null;
const changes = versionStore();
let messagesTimer: ReturnType<typeof setTimeout> | null = null;
let styleTimer: ReturnType<typeof setTimeout> | null = null;
const broadcastListeners = new Set<(state: OverlayBroadcast) => void>();

function notify(): void {
  changes.notify();
}

// ---- reads ----

export function logoSlots(): readonly (LogoSlot | null)[] {
  return slots;
}
export function logoUrls(): readonly (string | null)[] {
  return urls;
}
export function activeLogoIndex(): number | null {
  return showing;
}
export function cannedMessages(): readonly CannedMessage[] {
  return messages;
}
export function activeMessage(): number | null {
  return activeId;
}
export function getMarqueeStyle(): Readonly<MarqueeStyle> {
  return style;
}
export function lastMarqueeText(): string {
  return lastAdhoc;
}
export function overlayVersion(): number {
  return changes.version();
}
export function subscribeOverlays(listener: () => void): () => void {
  return changes.subscribe(listener);
}
export function onOverlayBroadcast(listener: (state: OverlayBroadcast) => void): () => void {
  broadcastListeners.add(listener);
  return () => {
    broadcastListeners.delete(listener);
  };
}

// ---- broadcast ----

function currentMarquee(): MarqueeRun | null {
  const m = activeId === null ? undefined : messages.find((x) => x.id === activeId);
  return m ? { text: m.text, mode: m.mode, id: serial } : null;
}

function broadcast(marquee: MarqueeRun | null): void {
  const slot = showing === null ? null : slots[showing];
  const url = showing === null ? null : urls[showing];
  const state: OverlayBroadcast = {
    logo: slot && url ? { url, size: slot.size, pos: slot.pos } : null,
    marquee,
    marqueeStyle: { ...style },
  };
  for (const l of [...broadcastListeners]) {
    try {
      l(state);
    } catch (e) {
      diag(`err: overlay listener: ${errorText(e)}`);
    }
  }
  try {
    invoke("overlay_update", { state }).catch(() => {});
  } catch {
    // No host bridge.
  }
}

// ---- persistence ----

function storeSet(key: string, value: unknown): Promise<unknown> {
  try {
    return invoke("store_set_setting", { key, value: JSON.stringify(value) });
  } catch (e) {
    return Promise.reject(e);
  }
}

function saveSlots(): Promise<void> {
  return storeSet(KEY_LOGOS, slots.map((s) => (s ? { file: s.file, size: s.size, pos: s.pos } : null))).then(
    () => undefined,
    (e: unknown) => diag(`err: overlays save: ${errorText(e)}`),
  );
}

function saveMessagesNow(): void {
  storeSet(KEY_MESSAGES, messages).catch((e: unknown) => diag(`err: messages save: ${errorText(e)}`));
}

function saveMessagesSoon(): void {
  if (messagesTimer !== null) clearTimeout(messagesTimer);
  messagesTimer = setTimeout(() => {
    messagesTimer = null;
    saveMessagesNow();
  }, MESSAGES_SAVE_MS);
}

function saveStyleSoon(): void {
  if (styleTimer !== null) clearTimeout(styleTimer);
  styleTimer = setTimeout(() => {
    styleTimer = null;
    storeSet(KEY_STYLE, style).catch(() => {});
  }, STYLE_SAVE_MS);
}

// ---- files ----

/** A stored name that stays inside the logo folder when joined to it. */
function plainName(file: string): boolean {
  return file !== "" && file !== "." && file !== ".." && !file.includes("/") && !file.includes("\\") && !file.includes("\0");
}

async function ensureMediaDir(): Promise<string> {
  if (mediaDir === null) mediaDir = await join(await appDataDir(), "tavro-media");
  return mediaDir;
}

async function logoDir(): Promise<string> {
  return join(await ensureMediaDir(), "logos");
}

async function resolveUrl(file: string): Promise<string | null> {
  if (!plainName(file)) return null;
  return convertFileSrc(await join(await logoDir(), file));
}

/** Removes a logo file this store wrote; any other name (a hand-edited setting) is left alone. */
async function removeOwnFile(file: string | undefined): Promise<void> {
  if (!file || !OWN_LOGO_NAME.test(file)) return;
  try {
    await remove(await join(await logoDir(), file));
  } catch {
    // Already gone, or never written: nothing to clean.
  }
}

function validIndex(index: number): boolean {
  return Number.isInteger(index) && index >= 0 && index < LOGO_SLOTS;
}

function clampSize(n: number): number {
  return Math.min(40, Math.max(6, n));
}

function parseStored(text: unknown): unknown {
  return typeof text === "string" && text !== "" ? JSON.parse(text) : null;
}

function slotFrom(x: unknown): LogoSlot | null {
  if (!x || typeof x !== "object") return null;
  const o = x as Record<string, unknown>;
  if (typeof o.file !== "string" || o.file === "") return null;
  // Older entries held the file only.
  const size = typeof o.size === "number" && Number.isFinite(o.size) ? clampSize(o.size) : DEFAULT_SIZE;
  const pos = LOGO_POSITIONS.includes(o.pos as LogoPos) ? (o.pos as LogoPos) : DEFAULT_POS;
  return { file: o.file, size, pos };
}

function styleFrom(x: unknown): Partial<MarqueeStyle> {
  if (!x || typeof x !== "object") return {};
  const o = x as Record<string, unknown>;
  const out: Partial<MarqueeStyle> = {};
  if (MARQUEE_FONTS.includes(o.font as MarqueeFont)) out.font = o.font as MarqueeFont;
  if (typeof o.color === "string") out.color = o.color;
  if (typeof o.sizeVw === "number" && Number.isFinite(o.sizeVw)) out.sizeVw = o.sizeVw;
  if (typeof o.bottomPct === "number" && Number.isFinite(o.bottomPct)) out.bottomPct = o.bottomPct;
  return out;
}

function messageFrom(x: unknown): CannedMessage | null {
  if (!x || typeof x !== "object") return null;
  const o = x as Record<string, unknown>;
  if (typeof o.id !== "number" || !Number.isFinite(o.id) || typeof o.text !== "string") return null;
  return { id: o.id, text: o.text, mode: o.mode === "loop" ? "loop" : "once" };
}

// ---- preparation ----

export async function hydrateOverlays(): Promise<void> {
  try {
    // One wait for all four, so that a failure of any leaves no other rejection unobserved.
    const [logosText, messagesText, styleText] = await Promise.all([
      invoke<string | null>("store_get_setting", { key: KEY_LOGOS }),
      invoke<string | null>("store_get_setting", { key: KEY_MESSAGES }),
      invoke<string | null>("store_get_setting", { key: KEY_STYLE }),
      ensureMediaDir(),
    ]);
    style = { ...DEFAULT_MARQUEE_STYLE, ...styleFrom(parseStored(styleText)) };
    const stored = parseStored(logosText);
    const list = Array.isArray(stored) ? stored : [];
    slots = Array.from({ length: LOGO_SLOTS }, (_, i) => slotFrom(list[i]));
    const msgs = parseStored(messagesText);
    messages = Array.isArray(msgs) ? msgs.map(messageFrom).filter((m): m is CannedMessage => m !== null) : [];
    nextMessageId = messages.reduce((n, m) => Math.max(n, m.id + 1), 1);
    urls = await Promise.all(slots.map((s) => (s ? resolveUrl(s.file) : Promise.resolve(null))));
  } catch (e) {
    diag(`err: overlays hydrate: ${errorText(e)}`);
  }
  notify();
}

function extensionOf(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  return dot < 0 ? "" : fileName.slice(dot + 1).toLowerCase();
}

export async function uploadLogo(index: number, fileName: string, bytes: Uint8Array): Promise<boolean> {
  const ext = extensionOf(fileName);
  if (!LOGO_EXTENSIONS.has(ext)) {
    diag(`tick: logo rejected (${fileName}) — png, svg, jpg or webp only`);
    return false;
  }
  if (!validIndex(index)) return false;
  // A new name for every upload: the same name would give the same asset URL, and the
  // pages would keep showing the cached old image.
  const file = `logo-${index}-${Date.now().toString(36)}.${ext}`;
  let url: string | null;
  try {
    const dir = await logoDir();
    await mkdir(dir, { recursive: true });
    await writeFile(await join(dir, file), bytes);
    url = await resolveUrl(file);
  } catch (e) {
    diag(`err: logo upload: ${errorText(e)}`);
    return false;
  }
  const previous = slots[index];
  await removeOwnFile(previous?.file);
  slots = slots.map((s, i) => (i === index ? { file, size: previous?.size ?? DEFAULT_SIZE, pos: previous?.pos ?? DEFAULT_POS } : s));
  urls = urls.map((u, i) => (i === index ? url : u));
  await saveSlots();
  notify();
  diag(`tick: logo uploaded to slot ${index + 1} (${file})`);
  return true;
}

export async function clearLogo(index: number): Promise<void> {
  if (!validIndex(index)) return;
  const file = slots[index]?.file;
  slots = slots.map((s, i) => (i === index ? null : s));
  urls = urls.map((u, i) => (i === index ? null : u));
  if (showing === index) showing = null;
  const removal = removeOwnFile(file);
  const saved = saveSlots();
  notify();
  broadcast(currentMarquee());
  await Promise.all([removal, saved]);
}

export function configureLogo(index: number, patch: { size?: number; pos?: LogoPos }): void {
  if (!validIndex(index)) return;
  const slot = slots[index];
  if (!slot) return;
  const next: LogoSlot = { ...slot };
  if (typeof patch.size === "number" && Number.isFinite(patch.size)) next.size = clampSize(patch.size);
  if (patch.pos !== undefined && LOGO_POSITIONS.includes(patch.pos)) next.pos = patch.pos;
  slots = slots.map((s, i) => (i === index ? next : s));
  void saveSlots();
  notify();
  if (showing === index) broadcast(currentMarquee());
}

export function addMessage(text: string, mode: MarqueeMode): void {
  const t = text.trim();
  // The cap holds here, not only in the views: the hotkeys and MIDI address three.
  if (t === "" || messages.length >= MESSAGE_SLOTS) return;
  messages = [...messages, { id: nextMessageId++, text: t, mode: mode === "loop" ? "loop" : "once" }];
  saveMessagesNow();
  notify();
}

export function updateMessage(id: number, patch: { text?: string; mode?: MarqueeMode }): void {
  const at = messages.findIndex((m) => m.id === id);
  if (at < 0) return;
  const next: CannedMessage = { ...messages[at] };
  if (typeof patch.text === "string") next.text = patch.text;
  if (patch.mode === "once" || patch.mode === "loop") next.mode = patch.mode;
  messages = messages.map((m, i) => (i === at ? next : m));
  saveMessagesSoon();
  notify();
  if (activeId === id) {
    serial += 1;
    broadcast(currentMarquee());
  }
}

export function deleteMessage(id: number): void {
  if (!messages.some((m) => m.id === id)) return;
  messages = messages.filter((m) => m.id !== id);
  if (activeId === id) activeId = null;
  saveMessagesNow();
  notify();
  broadcast(currentMarquee());
}

export function setMarqueeStyle(partial: Partial<MarqueeStyle>): void {
  style = { ...style, ...styleFrom(partial) };
  notify();
  saveStyleSoon();
  // Same serial: a showing message takes the new style without restarting.
  broadcast(currentMarquee());
}

// ---- show-time triggers ----

export function toggleLogo(index: number): void {
  if (!validIndex(index) || !slots[index]) return;
  showing = showing === index ? null : index;
  notify();
  broadcast(currentMarquee());
}

export function toggleMessage(id: number): void {
  const m = messages.find((x) => x.id === id);
  if (!m) return;
  if (activeId === id) {
    activeId = null;
    notify();
    broadcast(null);
    return;
  }
  activeId = id;
  serial += 1;
  const run = serial;
  notify();
  broadcast({ text: m.text, mode: m.mode, id: run });
  if (m.mode === "once") {
    setTimeout(() => {
      if (activeId === id && serial === run) {
        activeId = null;
        notify();
      }
    }, ONCE_ACTIVE_MS);
  }
  diag(`tick: marquee ${m.mode} "${m.text}"`);
}

export function toggleMessageAt(i: number): void {
  const m = messages[i];
  if (m) toggleMessage(m.id);
}

export function sendMarquee(text: string): void {
  const t = text.trim();
  if (t === "") return;
  lastAdhoc = t;
  activeId = null;
  serial += 1;
  notify();
  broadcast({ text: t, mode: "once", id: serial });
  diag(`tick: marquee sent: "${t}"`);
}

export function resendMarquee(): void {
  if (activeId !== null) toggleMessage(activeId);
  else if (lastAdhoc !== "") sendMarquee(lastAdhoc);
}

// The system tests trigger overlays through the real store.
if (typeof window !== "undefined" && window.__TAVRO_INTERNALS__?.testHooks && globalThis.__tavroTest) {
  (globalThis.__tavroTest as unknown as Record<string, unknown>).overlays = {
    uploadLogo,
    configureLogo,
    toggleLogo,
    addMessage,
    toggleMessageAt,
    sendMarquee,
    logoUrls,
    activeLogoIndex,
  };
}
