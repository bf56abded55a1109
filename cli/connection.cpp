/*
 * Holds the process-wide options and one flag-guarded connection. connectDevice enters the run
 * folder, prepares, and connects through the loader with a password prompt, then applies the debug
 * mode. disconnectDevice acts only when connected. Failures end the process through endProcess.
 */
#include "cli/connection.h"

#include "api/modhaul.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/long_options.h"
#include "cli/output_folder.h"
#include "cli/password.h"

namespace modhaul::cli {
namespace {

// Set after a connect that returns OK or pending, so a second connectDevice does not reconnect.
bool g_connected = false;

}  // namespace

Options& globalOptions() {
  static Options options;
  return options;
}

void connectDevice() {
  const Options& options = globalOptions();
  if (!g_connected) {
    enterRunFolder(longOptions(), options.pin);
    prepareConnect(options, longOptions());
    statusOut("Connecting to device...");
    // The PIN is passed only when -p was given, else 0.
    LoaderStatus status = loaderConnect(options.connectionType, options.pinGiven ? options.pin : 0, options.speed,
                                        longOptions().fleetChild ? fleetPasswordPrompt : passwordPrompt);
    // The library has read the password by now.
    wipePasswords();
    if (status != LOADER_OK) {
      // Once a password was handed out, any failure is reported as an invalid password.
      if (passwordHandedOut()) {
        statusOut("Error: %s\n", "invalid password");
        endProcess(LOADER_INVALID_PASSWORD);
      }
      if (status != LOADER_PENDING) {
        statusOut("Error: %s\n", statusText(status));
        explainConnectFailure(options);
        endProcess(status);
      }
      // Status is LOADER_PENDING here, so this prints "Pending" and returns.
      requireSuccess(status);
    }
    statusOut("\rConnected                 \n");
    g_connected = true;
  }
  // Runs on every call, even when already connected.
  requireSuccess(loaderDebugMode(options.debugMode));
}

void disconnectDevice() {
  if (!g_connected) return;
  loaderDisconnect(0);
  statusOut("Disconnected\n");
  g_connected = false;
}

}  // namespace modhaul::cli
