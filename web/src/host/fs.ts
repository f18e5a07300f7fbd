import { invoke } from "./index";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

function toBase64(data: Uint8Array): string {
  let bin = "";
  const step = 0x8000;
  for (let i = 0; i < data.length; i += step) bin += String.fromCharCode(...data.subarray(i, i + step));
  return btoa(bin);
}

export const exists = (path: string) => invoke<boolean>("plugin:fs|exists", { path });
export const mkdir = (path: string, options: { recursive?: boolean } = {}) =>
  invoke<null>("plugin:fs|mkdir", { path, recursive: options.recursive ?? false });
export const readDir = (path: string) => invoke<DirEntry[]>("plugin:fs|read_dir", { path });
export const readTextFile = (path: string) => invoke<string>("plugin:fs|read_text_file", { path });
export const writeTextFile = (path: string, data: string, options: { append?: boolean } = {}) =>
  invoke<null>("plugin:fs|write_text_file", { path, data, append: options.append ?? false });
export const writeFile = (path: string, data: Uint8Array, options: { append?: boolean } = {}) =>
  invoke<null>("plugin:fs|write_file", { path, data: toBase64(data), append: options.append ?? false });
export const remove = (path: string, options: { recursive?: boolean } = {}) =>
  invoke<null>("plugin:fs|remove", { path, recursive: options.recursive ?? false });
export const rename = (oldPath: string, newPath: string) => invoke<null>("plugin:fs|rename", { oldPath, newPath });
