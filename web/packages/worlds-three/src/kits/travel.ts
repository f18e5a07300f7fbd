// The pace of the worlds that walk, glide or drive through their scenery (Verdant, Lost
// Valley, Magical Forest, Golden Fields, Caribbean Shore, Coral Reef, Gem Cave, Digital
// Rain, Night Drive 3D, Midnight Drive, Painted Canyon, Snow Pass, Storm Front, Volcano
// Isle): a speed that follows the music's intensity and the distance it has carried the
// camera, from which each world winds its path and scrolls its scenery.

/** The world's pace and how far it has come. */
export interface Travel {
  speed: number;
  dist: number;
}

/** speed = base + gain × intensity; returns how far that carries the world in `dt`, added to its distance. */
export function travel(w: Travel, base: number, gain: number, intensity: number, dt: number): number {
  w.speed = base + gain * intensity;
  const move = w.speed * dt;
  w.dist += move;
  return move;
}
