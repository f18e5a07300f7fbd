import { invoke } from "./index";

export const appDataDir = () => invoke<string>("plugin:path|resolve_directory", { directory: "AppData" });
export const homeDir = () => invoke<string>("plugin:path|resolve_directory", { directory: "Home" });
export const tempDir = () => invoke<string>("plugin:path|resolve_directory", { directory: "Temp" });
export const join = (...paths: string[]) => invoke<string>("plugin:path|join", { paths });
export const normalize = (path: string) => invoke<string>("plugin:path|normalize", { path });
export const resolve = (...paths: string[]) => invoke<string>("plugin:path|resolve", { paths });
export const dirname = (path: string) => invoke<string>("plugin:path|dirname", { path });
export const basename = (path: string, ext?: string) => invoke<string>("plugin:path|basename", { path, ext: ext ?? null });
export const extname = (path: string) => invoke<string>("plugin:path|extname", { path });
export const isAbsolute = (path: string) => invoke<boolean>("plugin:path|is_absolute", { path });
