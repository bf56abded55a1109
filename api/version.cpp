// loaderVersion: the project's version, given by the build.
#include "api/guard.h"
#include "api/modhaul.h"

#ifndef MODHAUL_VERSION
#define MODHAUL_VERSION "1.0.0"
#endif

namespace {

const char* versionText() { return MODHAUL_VERSION; }

}  // namespace

extern "C" const char* loaderVersion(void) { return modhaul::guardedOr<const char*>("", [&] { return versionText(); }); }
