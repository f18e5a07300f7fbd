// A tick every 16 ms for as long as the worker lives. Worker timers keep running when the
// page's animation frames pause and its own timers are throttled (a covered window), so
// the render loops never stop.
//
// One tick is in flight at a time: the page answers each tick once it has handled it. A
// page whose steps take longer than the interval (a slow world, a loaded machine) would
// otherwise find a queue of ticks ahead of everything else it has to do, the host's answers
// included, and keep drawing an old state while it works through them.
const scope = self as unknown as { postMessage(message: unknown): void; onmessage: ((ev: unknown) => void) | null };
let inFlight = false;
scope.onmessage = () => {
  inFlight = false;
};
setInterval(() => {
  if (inFlight) return;
  inFlight = true;
  scope.postMessage(0);
}, 16);
// A module of its own (it is loaded as a module worker and imported by its test).
export {};
