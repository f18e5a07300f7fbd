import { useSyncExternalStore, type ReactNode } from "react";
import "./WorldThumb.css";
import { gradientFor, subscribeThumbs, thumbUrl, thumbsVersion } from "./thumbStore";

/** A world's art: its picture once taken, else the gradient of its id. The box's class gives
 * its size and aspect; children (star, pad badge) sit on top. */
export function WorldThumb({ id, className, children }: { id: string; className?: string; children?: ReactNode }) {
  useSyncExternalStore(subscribeThumbs, thumbsVersion);
  const url = thumbUrl(id);
  const cls = className ? `world-thumb ${className}` : "world-thumb";
  return (
    <div className={cls} style={url ? undefined : { background: gradientFor(id) }}>
      {url && <img className="world-thumb-img" src={url} alt="" draggable={false} />}
      {children}
    </div>
  );
}
