// What kind of build this is. A development build carries the posted-frame commands and the
// frame dump, which take 8 MB bodies from a page and write files named by the environment;
// a packaging build (-DTAVRO_DEV_TOOLS=OFF) has neither.
#pragma once

namespace tavro {

#ifdef TAVRO_DEV_TOOLS
inline constexpr bool kDevTools = true;
#else
inline constexpr bool kDevTools = false;
#endif

}  // namespace tavro
