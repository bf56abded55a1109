#include "api/modhaul.h"
#include "base/status_text.h"

extern "C" const char* loaderStatusText(LoaderStatus status) { return modhaul::statusText(status); }
