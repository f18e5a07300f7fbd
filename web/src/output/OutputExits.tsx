// The output window's ways out of full-screen: Escape, a double-click, and a close button
// that shows while the window is presented and the mouse has moved in the last 2.5 s.
import { useEffect, useState } from "react";
import { invoke, listen } from "../host";
import "./OutputExits.css";

const BUTTON_MS = 2500;

function closeOutput(): void {
  invoke("close_output_window").catch(() => {});
}

export function OutputExits() {
  const [presented, setPresented] = useState(false);
  const [pointerRecent, setPointerRecent] = useState(false);

  useEffect(() => {
    let live = true;
    const unlisten: Array<() => void> = [];
    listen("output-opened", () => setPresented(true)).then((u) => (live ? unlisten.push(u) : u()));
    listen("output-closed", () => setPresented(false)).then((u) => (live ? unlisten.push(u) : u()));
    invoke<boolean>("output_is_open")
      .then((open) => {
        if (live) setPresented(open === true);
      })
      .catch(() => {});

    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeOutput();
    };
    let hideTimer: ReturnType<typeof setTimeout> | undefined;
    const onMove = () => {
      setPointerRecent(true);
      clearTimeout(hideTimer);
      hideTimer = setTimeout(() => setPointerRecent(false), BUTTON_MS);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("dblclick", closeOutput);
    window.addEventListener("mousemove", onMove);
    return () => {
      live = false;
      for (const u of unlisten) u();
      clearTimeout(hideTimer);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("dblclick", closeOutput);
      window.removeEventListener("mousemove", onMove);
    };
  }, []);

  if (!presented || !pointerRecent) return null;
  return (
    <button type="button" className="output-close" onClick={closeOutput}>
      Close output (Esc)
    </button>
  );
}
