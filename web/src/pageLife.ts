// Whether this page is being replaced. The output window loads once at start and again when
// the control window has registered its worlds; loads still running in the first page (the
// display font, the ticker worker's script) are cut short then, and that is no failure.
let leaving = false;
if (typeof window !== "undefined") {
  const leave = () => {
    leaving = true;
  };
  window.addEventListener("beforeunload", leave);
  window.addEventListener("pagehide", leave);
}

export function pageLeaving(): boolean {
  return leaving;
}
