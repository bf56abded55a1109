#include "api/session.h"

#include "api/modhaul.h"

namespace modhaul {
namespace {

LoaderDriver* g_link = nullptr;
uint8_t g_loadCommand = CmdLoadStart;

}  // namespace

LoaderDriver* sessionLink() { return g_link; }
uint8_t sessionLoadCommand() { return g_loadCommand; }
void setSessionLinkForTesting(LoaderDriver* link) { g_link = link; }

}  // namespace modhaul

using namespace modhaul;

extern "C" int32_t loaderSetNoResetMode(int32_t noResetMode) {
  g_loadCommand = (noResetMode & 0xFF) != 0 ? CmdLoadStartNoReset : CmdLoadStart;
  return g_loadCommand;
}
