// The owners of the show runtime's services in this window: the live audio capture, the
// library's flags and setlists and the thumbnail store. The boot installs them.
import { captureActive, captureClock, feedBreaks, stereo } from "../audio/nativeCapture";
import { getSetlist, hiddenIds } from "../library/store";
import { thumbTick } from "../ui/thumbStore";
import { installShowServices } from "./services";

export function installControlServices(): void {
  installShowServices({ captureActive, stereo, feedBreaks, captureClock, hiddenIds, getSetlist, thumbTick });
}
