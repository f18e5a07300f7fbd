import { invoke } from "./host";

/** Sends one diagnostic line to the host without waiting; a failed send is dropped. */
export function diag(text: string): void {
  try {
    invoke("output_diag", { text }).catch(() => {});
  } catch {
    // No host bridge (a plain browser): the line has nowhere to go.
  }
}
