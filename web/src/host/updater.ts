// Page side of the updater plug-in: ask the release host for a newer release, then download
// and install it with progress events. The host checks the release's signature and size
// before anything is replaced, and relaunches into the new program once it is installed.
import { Channel, invoke } from "./index";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

function eventChannel(onEvent?: (e: DownloadEvent) => void): Channel {
  const ch = new Channel();
  const decoder = new TextDecoder();
  ch.onmessage = (data) => {
    if (!onEvent) return;
    try {
      onEvent(JSON.parse(decoder.decode(data)) as DownloadEvent);
    } catch {
      // A message that is not an event carries nothing to report.
    }
  };
  return ch;
}

export class Update {
  readonly rid: number;
  readonly version: string;
  readonly currentVersion: string;
  readonly body: string | null;
  readonly date: string | null;

  constructor(m: UpdateMetadata) {
    this.rid = m.rid;
    this.version = m.version;
    this.currentVersion = m.currentVersion;
    this.body = m.body;
    this.date = m.date;
  }

  async download(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const ch = eventChannel(onEvent);
    try {
      await invoke("plugin:updater|download", { rid: this.rid, onEvent: ch });
    } finally {
      ch.close();
    }
  }

  install(): Promise<void> {
    return invoke<void>("plugin:updater|install", { rid: this.rid });
  }

  async downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const ch = eventChannel(onEvent);
    try {
      await invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: ch });
    } finally {
      ch.close();
    }
  }
}

/** The newer release the release host offers, or null when there is none. */
export async function check(): Promise<Update | null> {
  const m = await invoke<UpdateMetadata | null>("plugin:updater|check");
  return m ? new Update(m) : null;
}
