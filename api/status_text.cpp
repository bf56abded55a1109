/*
 * C entry point that maps a LoaderStatus to its text through modhaul::statusText, with "unknown
 * error" as the guarded fallback.
 */
#include "api/guard.h"
#include "api/modhaul.h"
#include "base/status_text.h"

extern "C" const char* loaderStatusText(LoaderStatus status) {
  return modhaul::guardedOr<const char*>("unknown error", [&] { return modhaul::statusText(status); });
}
