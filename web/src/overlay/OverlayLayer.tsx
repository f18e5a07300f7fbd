// Draws the overlay state over a picture: the output window's canvas, the stage preview and
// the setup preview all use this, so the three always agree.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import type { LogoPos, MarqueeFont, OverlayBroadcast } from "./store";
import "./OverlayLayer.css";

export const MARQUEE_FONT_STACKS: Readonly<Record<MarqueeFont, string>> = {
  display: "'Changa', 'Avenir Next Condensed', 'Arial Narrow', sans-serif",
  sans: "'Space Grotesk', 'Avenir Next', 'Helvetica Neue', sans-serif",
  serif: "Georgia, 'Times New Roman', serif",
  mono: "ui-monospace, Menlo, Consolas, monospace",
  script: "'Snell Roundhand', 'Brush Script MT', cursive",
};

function logoPlacement(pos: LogoPos, size: number): CSSProperties {
  const s: CSSProperties = { width: `${size}%` };
  const row = pos[0];
  const col = pos[1];
  const transforms: string[] = [];
  if (row === "t") s.top = "4%";
  else if (row === "b") s.bottom = "4%";
  else {
    s.top = "50%";
    transforms.push("translateY(-50%)");
  }
  if (col === "l") s.left = "3%";
  else if (col === "r") s.right = "3%";
  else {
    s.left = "50%";
    transforms.push("translateX(-50%)");
  }
  if (transforms.length) s.transform = transforms.join(" ");
  return s;
}

export interface OverlayLayerProps {
  state: OverlayBroadcast | null;
  blackout: boolean;
}

export function OverlayLayer({ state, blackout }: OverlayLayerProps) {
  // The one-pass run on screen. It outlives states without a marquee, and survives a
  // blackout so that the pass starts again from the beginning when the picture returns.
  const [pass, setPass] = useState<{ text: string; id: number } | null>(null);
  const lastOnce = useRef<number | null>(null);
  const marquee = state?.marquee ?? null;
  const onceId = marquee && marquee.mode === "once" ? marquee.id : null;
  const onceText = marquee && marquee.mode === "once" ? marquee.text : "";

  useEffect(() => {
    if (onceId === null || onceId === lastOnce.current) return;
    lastOnce.current = onceId;
    setPass({ text: onceText, id: onceId });
  }, [onceId, onceText]);

  if (!state || blackout) return null;
  const style = state.marqueeStyle;
  const lineStyle: CSSProperties = {
    bottom: `${style.bottomPct}%`,
    fontSize: `${style.sizeVw}cqw`,
    fontFamily: MARQUEE_FONT_STACKS[style.font] ?? MARQUEE_FONT_STACKS.display,
  };
  // Set as a style property, never spliced into style text.
  lineStyle.color = style.color || "#ffffff";

  let line = null;
  if (marquee && marquee.mode === "loop") {
    line = (
      <div className="ov-marquee" style={lineStyle}>
        <span key={`loop-${marquee.id}`} className="ov-run ov-loop" data-serial={marquee.id}>
          {marquee.text}
        </span>
      </div>
    );
  } else if (pass) {
    line = (
      <div className="ov-marquee" style={lineStyle}>
        <span
          key={`once-${pass.id}`}
          className="ov-run ov-once"
          data-serial={pass.id}
          onAnimationEnd={() => setPass((p) => (p && p.id === pass.id ? null : p))}
        >
          {pass.text}
        </span>
      </div>
    );
  }

  return (
    <div className="ov-layer" aria-hidden="true">
      {state.logo && (
        // Logos, SVG ones included, are only ever images: no script or markup of theirs runs.
        <img className="ov-logo" src={state.logo.url} alt="" draggable={false} style={logoPlacement(state.logo.pos, state.logo.size)} />
      )}
      {line}
    </div>
  );
}
