// Usage events from the page: handed to the host without waiting; the host decides
// whether they go anywhere, and a failed send is not the page's concern.
import { invoke } from "./host";

export function track(event: string, props?: Record<string, unknown>): void {
  try {
    invoke("track_event", props === undefined ? { event } : { event, props }).catch(() => {});
  } catch {
    // No host bridge: nothing to record.
  }
}
