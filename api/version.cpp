// loaderVersion: the project's version, given by the build.
#include "api/modhaul.h"

#ifndef MODHAUL_VERSION
#define MODHAUL_VERSION "1.0.0"
#endif

extern "C" const char* loaderVersion(void) { return MODHAUL_VERSION; }
