// The asset base: the address prefix under which worlds find their models,
// environment maps and images. Empty means the page's own origin.

export interface AssetBase {
  setAssetBase(url?: string | null): void;
  getAssetBase(): string;
  assetUrl(path: string): string;
}

const ABSOLUTE = /^(?:https?|data|blob):/i;

/** A page-wide asset base of its own, seeded from `__TAVRO_ASSET_BASE__` when the page sets one. */
export function createAssetBase(): AssetBase {
  let base = "";
  const set = (url?: string | null): void => {
    base = String(url ?? "").replace(/\/+$/, "");
  };
  try {
    const seeded = (globalThis as { __TAVRO_ASSET_BASE__?: unknown }).__TAVRO_ASSET_BASE__;
    if (typeof seeded === "string" && seeded !== "") set(seeded);
  } catch {
    // A hostile or broken global leaves the base empty.
  }
  return {
    setAssetBase: set,
    getAssetBase: () => base,
    assetUrl(path: string): string {
      if (base === "" || ABSOLUTE.test(path)) return path;
      return path.startsWith("/") ? base + path : `${base}/${path}`;
    },
  };
}

const pageAssets = createAssetBase();
export const setAssetBase = pageAssets.setAssetBase;
export const getAssetBase = pageAssets.getAssetBase;
export const assetUrl = pageAssets.assetUrl;
