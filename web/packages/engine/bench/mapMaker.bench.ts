// The map maker's speed on one core, as a multiple of real time.
// Run from web/: npx vite-node packages/engine/bench/mapMaker.bench.ts
// A 60 s stereo 48 kHz recording made here (kick, hats and chords, the two
// channels different), without and with a listener model.

import { buildTrackMap, parseStudentWeights } from "../src/index";

const RATE = 48000;
const SECONDS = 60;
const n = RATE * SECONDS;
const left = new Float32Array(n);
const right = new Float32Array(n);
let seed = 3;
const noise = () => ((seed = (seed * 16807) % 2147483647) / 2147483647) * 2 - 1;
const beat = 60 / 124;
for (let i = 0; i < n; i++) {
  const t = i / RATE;
  const ph = t % beat;
  const kick = Math.sin(2 * Math.PI * (50 + 90 * Math.exp(-ph / 0.03)) * ph) * Math.exp(-ph / 0.12);
  const hat = (t + beat / 2) % (beat / 2) < 0.03 ? 0.1 * noise() : 0;
  const chord = 0.08 * (Math.sin(2 * Math.PI * 261.6 * t) + Math.sin(2 * Math.PI * 329.6 * t) + Math.sin(2 * Math.PI * 392 * t));
  left[i] = 0.5 * kick + hat + chord;
  right[i] = 0.5 * kick + 0.6 * hat + 0.8 * chord;
}

function run(name: string, student?: ReturnType<typeof parseStudentWeights>) {
  buildTrackMap(left.subarray(0, RATE * 6), right.subarray(0, RATE * 6), RATE, { student }); // warm up
  const t0 = process.hrtime.bigint();
  const map = buildTrackMap(left, right, RATE, { student });
  const sec = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`${name.padEnd(40)} ${(SECONDS / sec).toFixed(1).padStart(7)} × real time  (${sec.toFixed(2)} s for ${SECONDS} s; bpm ${map?.grid?.bpm ?? "none"})`);
  return SECONDS / sec;
}

const bare = run("buildTrackMap, no listener");
console.log(`${"goal".padEnd(40)} ${"30.0".padStart(7)} × real time  ${bare >= 30 ? "met" : "MISSED"}`);

// A listener model of 16 channels over 48 bands, 4 blocks: random small weights.
const ch = 16;
const bands = 48;
const dils = [1, 2, 4, 8];
const count = ch * bands * 3 + ch + dils.length * (3 * ch * ch + 3 * ch) + 2 * ch + 2;
const blob = new DataView(new ArrayBuffer(20 + 4 * dils.length + 4 * count));
[0x53564154, 1, ch, bands, dils.length, ...dils].forEach((v, i) => blob.setUint32(4 * i, v, true));
for (let i = 0; i < count; i++) blob.setFloat32(20 + 4 * dils.length + 4 * i, 0.1 * noise(), true);
run("buildTrackMap, 16-channel listener", parseStudentWeights(blob.buffer));
