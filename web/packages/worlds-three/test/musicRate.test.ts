// Motions whose rate follows the music: a step in the level late in a show
// moves them by one frame's worth, not by (change in rate) × (time so far).
import * as THREE from "three";
import { describe, expect, it } from "vitest";
import { installFakeCanvas } from "./fakeCanvas";
import { SourceCodeWorld } from "../src/sourcecode";
import { CodeRainWorld } from "../src/coderain";
import type { CodeStep } from "../src/kits/code";

installFakeCanvas();

type Drive = (a: number, f: number, k: THREE.Color, t: number, dt: number, scale?: number) => void;
interface PieceLike { group: THREE.Object3D; drive: Drive }

/** Positions of every mesh and sprite under `o`, flattened. */
function positions(o: THREE.Object3D): number[] {
  const out: number[] = [];
  o.updateMatrixWorld(true);
  o.traverse((c) => {
    if (c !== o) out.push(c.position.x, c.position.y, c.position.z);
  });
  return out;
}

function maxMove(a: number[], b: number[]): number {
  let m = 0;
  for (let i = 0; i < a.length; i++) m = Math.max(m, Math.abs(a[i] - b[i]));
  return m;
}

/** The code worlds' pieces read their step from a record: the same call through it. */
function byRecord(p: { group: THREE.Object3D; drive: (d: CodeStep) => void }): PieceLike {
  const d: CodeStep = { a: 0, fl: 0, c: new THREE.Color(), t: 0, dt: 0, scale: 1 };
  return {
    group: p.group,
    drive: (a, f, k, t, dt) => {
      d.a = a;
      d.fl = f;
      d.c = k;
      d.t = t;
      d.dt = dt;
      p.drive(d);
    },
  };
}

const cases: [string, () => PieceLike][] = [
  [
    "Source Code receipts",
    () => byRecord((new SourceCodeWorld() as unknown as { makePiece(i: number): { group: THREE.Object3D; drive: (d: CodeStep) => void } }).makePiece(14)),
  ],
  [
    "Digital Rain butterflies",
    () => byRecord((new CodeRainWorld() as unknown as { buildPiece(i: number): { group: THREE.Object3D; drive: (d: CodeStep) => void } }).buildPiece(14)),
  ],
];

describe("music-rate motion advances a phase", () => {
  it.each(cases)("%s: a level step an hour in moves them one frame's worth", (_name, make) => {
    const p = make();
    const k = new THREE.Color(0x33ff66);
    const dt = 1 / 60;
    let t = 0;
    // An hour of steady level, in a few big steps (the phase only sums rate × dt).
    for (let i = 0; i < 3600; i++) {
      t += 1;
      p.drive(0.5, 0, k, t, 1);
    }
    p.drive(0.5, 0, k, t + dt, dt);
    const a0 = positions(p.group);
    p.drive(0.5, 0, k, t + 2 * dt, dt);
    const a1 = positions(p.group);
    // The level steps by 0.01 on the next frame.
    p.drive(0.51, 0, k, t + 3 * dt, dt);
    const a2 = positions(p.group);
    const steady = maxMove(a0, a1);
    const step = maxMove(a1, a2);
    expect(steady).toBeGreaterThan(0);
    // One frame at the new rate moves a piece about as far as one at the old.
    expect(step).toBeLessThan(steady * 1.5);
  });
});
