// Compiles one header with the include directories of the probe target; the
// header comes from the build (PLV_PROBE_HEADER).
#include PLV_PROBE_HEADER

int plvIncludeProbe() { return 0; }
