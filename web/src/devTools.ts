// Development builds carry tools a performer never sees (the "#spike" frame streamer). The
// flag is fixed when the bundle is built: a packaging build sets TAVRO_DEV_TOOLS=0 and the
// tools' code is left out of its bundle.
declare const __TAVRO_DEV_TOOLS__: boolean;

export const DEV_TOOLS: boolean = typeof __TAVRO_DEV_TOOLS__ === "boolean" ? __TAVRO_DEV_TOOLS__ : true;
