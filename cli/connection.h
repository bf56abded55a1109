// The front end's one connection to a handheld and the settings it is made
// with.
#ifndef MODHAUL_CLI_CONNECTION_H_
#define MODHAUL_CLI_CONNECTION_H_

#include "cli/options.h"

namespace modhaul::cli {

// The global options, read once by main.
Options& globalOptions();

// Connects unless connected, then sets the VM debug mode from -d. Returns
// only when both worked (or were pending); every other outcome prints its
// error and ends the process.
void connectDevice();

// Disconnects if connected and prints "Disconnected".
void disconnectDevice();

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_CONNECTION_H_
