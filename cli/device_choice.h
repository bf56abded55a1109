// Choosing the handheld and saying why a connect failed: MODHAUL_PIN as the
// default for -p, --wait, the note that names the chosen handheld when
// several are attached, and the line that explains a failed connect. The
// note and the explanation appear only when standard error is a terminal.
#ifndef MODHAUL_CLI_DEVICE_CHOICE_H_
#define MODHAUL_CLI_DEVICE_CHOICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "cli/long_options.h"
#include "cli/options.h"

namespace modhaul::cli {

// Without -p, a non-empty MODHAUL_PIN becomes the PIN. False when its text
// is not a number (decimal, 0x hexadecimal or leading-0 octal).
bool applyPinFromEnvironment(Options* options);

// The PINs of the attached handhelds, in enumeration order, and the
// enumeration's status. The list is not held to enum's table of 255: while
// more handhelds are attached than it takes, it grows and asks again.
// With `statuses`, a handheld whose PIN cannot be read does not fail the
// list: its status is LOADER_UNABLE_TO_OPEN_PORT and its PIN 0, the others'
// LOADER_OK.
LoaderStatus listAttachedPins(std::vector<int32_t>* pins, std::vector<int32_t>* statuses = nullptr);

// The same list, empty when none are attached or they cannot be listed.
std::vector<int32_t> attachedPins();

// "0x2100000a" for a PIN.
std::string pinText(int32_t pin);

// True when reports go to a terminal and quiet mode is off.
bool reportsOnTerminal();

// Under --wait: waits until the chosen handheld (any without a PIN) is
// attached or the time is up, with a line on standard error.
void waitIfAsked(const Options& options, const LongOptions& longOptions);

// Before the connect: waits for the handheld under --wait, and without a
// chosen PIN, on a terminal, notes which handheld of several is used.
void prepareConnect(const Options& options, const LongOptions& longOptions);

// After a failed connect's "Error:" line, on a terminal: one line that says
// why (no handheld, no handheld with that PIN, the devices cannot be listed,
// the channel is busy) and what to try.
void explainConnectFailure(const Options& options);

// After a failed listing's "Error:" line, on a terminal: the line that says
// why the handhelds cannot be listed (an unsafe endpoint folder, no
// descriptors left), when the platform tells. True when it printed one.
bool explainListingFailure();

// PasswordCallback of a --all child: hands out the -w password, never
// prompts (no one can answer on a shared terminal).
const char* fleetPasswordPrompt(int32_t maxAttempts, int32_t attemptsLeft);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_DEVICE_CHOICE_H_
