// A library without the NDI entry points, for the loader's refusal test.
extern "C" int tavro_not_ndi(void) { return 0; }
