// The process-wide session: the one live link to a handheld, the load
// command (kCmdLoadStart, or kCmdLoadStartNoReset in no-reset mode) and
// nothing else. The exported
// session functions (loaderConnect, loaderDisconnect, ...) live in
// session.cpp; device operations reach the link only through here.
#ifndef MODHAUL_API_SESSION_H_
#define MODHAUL_API_SESSION_H_

#include <cstdint>

#include "link/loader_driver.h"
#include "link/password.h"

namespace modhaul {

// The open link, or null when disconnected.
LoaderDriver* sessionLink();

// kCmdLoadStart, or kCmdLoadStartNoReset after loaderSetNoResetMode with a
// non-zero argument.
uint8_t sessionLoadCommand();

// Test seam: runs the device operations over `link` (not owned; null
// uninstalls it) as if a connect had succeeded.
void setSessionLinkForTesting(LoaderDriver* link);

// How loaderConnect makes its link (null: out of memory) and drops it
// again. By default the USB link over the device manager component.
struct LinkMaker {
  LoaderDriver* (*create)(PasswordPrompt prompt);
  void (*release)(LoaderDriver* link);
};

// Test seam: replaces the link maker; a maker without `create` restores
// the default.
void setLinkMakerForTesting(LinkMaker maker);

}  // namespace modhaul

#endif  // MODHAUL_API_SESSION_H_
