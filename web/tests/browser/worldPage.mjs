// The page a world-rig test file's cases share (every world test, the set-piece and the
// substrate tests): the world rig's page, opened before the file's first case and closed
// after its last. A page costs seconds to open on a loaded machine, and every start builds
// its world afresh, so the cases do not depend on one another for sharing it. The page takes
// the room reflections that an earlier page of the run rendered (the same texels on every
// page of this machine's browser), as each page would spend tens of seconds of a software
// renderer making them again; the substrate's own case covers a page that renders them.
import { before, after } from "node:test";
import { pictureRig } from "./rig.mjs";

/**
 * Opens the world rig's page in `before` and hands it to `use`; closes it and the rig in
 * `after`. `routes`: extra files the test server hands out, or a function that makes them
 * (called in `before`, so a file that is only listed makes nothing).
 */
export function worldPage(use, { routes } = {}) {
  let rig;
  let page;
  before(async () => {
    rig = await pictureRig("worlds", { routes: (typeof routes === "function" ? routes() : routes) ?? {} });
    page = await rig.open("", { shareRoom: true });
    use(page, rig);
  });
  after(async () => {
    await page?.close();
    await rig?.close();
  });
}
