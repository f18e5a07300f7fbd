import { invoke } from "./index";

export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
export const revealItemInDir = (path: string) => invoke<null>("plugin:opener|reveal_item_in_dir", { path });
