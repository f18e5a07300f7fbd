// Tulip Hills (Hybrid): the world contract. Its scene is the one Tulip Hills shares, whose
// edge cases are tested with the stylized variant, and its sky file is tested with the
// pipeline variant.
import { worldContract } from "./worldContract.mjs";
import { envRoutes } from "./envFiles.mjs";

worldContract({
  id: "tulip-hybrid",
  counts: { blooms: 2200, stems: 2200, grass: 2600, fireflies: 72, rain: 280, trees: 6, mountains: 0, shafts: 0, skyDome: 0 },
  black: false,
  // The picture shows the sky file the world is made for.
  routes: () => envRoutes(),
  settle: "skyLoaded",
  allowLoads: ["/env/wildflower_field.jpg"],
});
