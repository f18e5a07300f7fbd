// A tick every 16 ms for as long as the worker lives. Worker timers keep running when the
// page's animation frames pause and its own timers are throttled (a covered window), so
// the render loops never stop.
const scope = self as unknown as { postMessage(message: unknown): void };
setInterval(() => scope.postMessage(0), 16);
