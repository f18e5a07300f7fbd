// Offers a newer release above the world view. Installing is always an explicit click: a
// restart nobody asked for in the middle of a set would stop the show.
import { useEffect, useRef, useState } from "react";
import { diag } from "./diag";
import { relaunch } from "./host/process";
import { check, type DownloadEvent, type Update } from "./host/updater";
import "./UpdateBanner.css";
import { errorText } from "./errorText";

type Phase = "idle" | "available" | "downloading" | "ready";

export interface UpdateBannerProps {
  /** A development build never asks the release host. */
  devBuild?: boolean;
}

export function UpdateBanner({ devBuild = import.meta.env.DEV }: UpdateBannerProps = {}) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [version, setVersion] = useState("");
  const [progress, setProgress] = useState(0);
  const handle = useRef<Update | null>(null);

  useEffect(() => {
    if (devBuild) return;
    let live = true;
    check().then(
      (u) => {
        if (!live || !u) return;
        handle.current = u;
        setVersion(u.version);
        setPhase("available");
        diag(`update available: v${u.version}`);
      },
      (e: unknown) => diag(`update check failed: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, [devBuild]);

  const install = () => {
    const u = handle.current;
    if (!u) return;
    setPhase("downloading");
    setProgress(0);
    let total = 0;
    let received = 0;
    const onEvent = (e: DownloadEvent) => {
      if (e.event === "Started") {
        total = e.data.contentLength ?? 0;
      } else if (e.event === "Progress") {
        received += e.data.chunkLength;
        if (total > 0) setProgress(Math.round((received / total) * 100));
      }
    };
    u.downloadAndInstall(onEvent).then(
      () => setPhase("ready"),
      (e: unknown) => {
        diag(`update install failed: ${errorText(e)}`);
        setPhase("available");
      },
    );
  };

  if (phase === "idle") return null;
  return (
    <div className="update-banner" role="status">
      {phase === "available" && (
        <>
          <span>TAVRO Zive v{version} is available.</span>
          <button type="button" onClick={install}>
            Update &amp; restart
          </button>
        </>
      )}
      {phase === "downloading" && (
        <span>
          Downloading v{version}… {progress}%
        </span>
      )}
      {phase === "ready" && (
        <>
          <span>v{version} installed.</span>
          <button type="button" onClick={() => void relaunch().catch(() => {})}>
            Restart now
          </button>
        </>
      )}
    </div>
  );
}
