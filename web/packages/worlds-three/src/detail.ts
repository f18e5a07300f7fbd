// The world detail scale: one number per page that thins out particles,
// instances and other repeated elements on weaker machines. Worlds read it
// when they are built, so a change reaches the worlds built afterwards.

export const DETAIL_MIN = 0.2;
export const DETAIL_MAX = 1;

export interface DetailScale {
  setWorldDetail(scale: number): void;
  worldDetail(): number;
  /** max(1, round(n × scale)): the element count of a system that scales itself at construction. */
  scaleCount(n: number): number;
}

/** A page-wide detail scale of its own (the world SDK keeps a separate one). */
export function createDetailScale(): DetailScale {
  let detail = 1;
  return {
    setWorldDetail(scale: number): void {
      const s = Number(scale);
      detail = Number.isFinite(s) ? Math.min(DETAIL_MAX, Math.max(DETAIL_MIN, s)) : detail;
    },
    worldDetail: () => detail,
    scaleCount: (n: number) => Math.max(1, Math.round(n * detail)),
  };
}

const pageDetail = createDetailScale();
export const setWorldDetail = pageDetail.setWorldDetail;
export const worldDetail = pageDetail.worldDetail;
export const scaleCount = pageDetail.scaleCount;
