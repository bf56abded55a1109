#include "cli/device_choice.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/console.h"
#include "cli/long_options.h"
#include "cli/password.h"

namespace modhaul::cli {
namespace {

// The PIN table of enum, and the most a growing one asks for (each
// attached handheld holds a descriptor while it is listed).
constexpr uint32_t kMaxPins = 255;
constexpr uint32_t kMostPins = 255u << 8;
constexpr uint32_t kDescriptionSize = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string pinList(const std::vector<int32_t>& pins) {
  std::string text;
  for (int32_t pin : pins) {
    if (!text.empty()) text += ", ";
    text += pinText(pin);
  }
  return text;
}

}  // namespace

bool applyPinFromEnvironment(Options* options) {
  if (options->pinGiven) return true;
  const char* text = std::getenv("MODHAUL_PIN");
  if (text == nullptr || *text == '\0') return true;
  // The same reading as -p, which also wants a digit first.
  if (!isDigit(*text) || !isPinText(text)) return false;
  options->pin = convertNumber(text);
  options->pinGiven = true;
  return true;
}

LoaderStatus listAttachedPins(std::vector<int32_t>* pins, std::vector<int32_t>* statuses) {
  LoaderStatus status = LOADER_OK;
  int32_t count = 0;
  for (uint32_t capacity = kMaxPins;; capacity *= 2) {
    pins->assign(capacity, 0);
    if (statuses != nullptr) {
      statuses->assign(capacity, LOADER_OK);
      status = loaderEnumerateDevicesEx(pins->data(), statuses->data(), capacity, &count);
    } else {
      status = loaderEnumerateDevices(pins->data(), capacity, &count);
    }
    if (status != LOADER_BUFFER_TOO_SMALL || capacity >= kMostPins) break;
  }
  pins->resize(status == LOADER_OK && count > 0 ? std::min(static_cast<size_t>(count), pins->size()) : 0);
  if (statuses != nullptr) statuses->resize(pins->size());
  return status;
}

std::vector<int32_t> attachedPins() {
  std::vector<int32_t> pins;
  listAttachedPins(&pins);
  return pins;
}

std::string pinText(int32_t pin) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(pin));
  return text;
}

bool reportsOnTerminal() { return !quietMode() && isatty(STDERR_FILENO) == 1; }

void waitIfAsked(const Options& options, const LongOptions& longOptions) {
  if (!longOptions.wait) return;
  const int32_t pin = options.pinGiven ? options.pin : 0;
  // Already there, or never to come (handhelds cannot be listed): no wait.
  if (loaderWaitForDevice(pin, 0) != LOADER_TIMEOUT) return;
  if (pin != 0) {
    statusOut("Waiting for handheld %s...\n", pinText(pin).c_str());
  } else {
    statusOut("Waiting for a handheld...\n");
  }
  // At the time-out the command goes on and fails as it would have without
  // --wait.
  loaderWaitForDevice(pin, longOptions.waitSeconds < 0 ? -1 : longOptions.waitSeconds * 1000);
}

void prepareConnect(const Options& options, const LongOptions& longOptions) {
  waitIfAsked(options, longOptions);
  if (options.pinGiven || !reportsOnTerminal()) return;
  std::vector<int32_t> pins = attachedPins();
  if (pins.size() < 2) return;
  size_t others = pins.size() - 1;
  statusOut("Note: using handheld %s; %zu other%s attached (%s); choose one with -p or MODHAUL_PIN\n",
            pinText(pins[0]).c_str(), others, others == 1 ? " is" : "s are",
            pinList(std::vector<int32_t>(pins.begin() + 1, pins.end())).c_str());
}

bool explainListingFailure() {
  if (!reportsOnTerminal()) return false;
  char description[kDescriptionSize] = {};
  if (loaderCheckDevices(description, kDescriptionSize) == LOADER_OK) return false;
  statusOut("Handhelds cannot be listed: %s\n",
            description[0] != '\0' ? description : "the device endpoint directory is unusable");
  return true;
}

void explainConnectFailure(const Options& options) {
  if (!reportsOnTerminal() || explainListingFailure()) return;
  // One whose PIN cannot be read (it does not answer) hides no other: it is
  // named by its place in the list.
  std::vector<int32_t> pins;
  std::vector<int32_t> statuses;
  listAttachedPins(&pins, &statuses);
  if (pins.empty()) {
    statusOut("No handheld is attached; attach or start one, or add --wait to wait for it\n");
    return;
  }
  std::string attached;
  for (size_t i = 0; i < pins.size(); ++i) {
    if (!attached.empty()) attached += ", ";
    attached += statuses[i] == LOADER_OK ? pinText(pins[i]) : "handheld " + std::to_string(i + 1) + " (no answer)";
  }
  int32_t index = 0;
  // PIN 0 (-p0) asks for no PIN: the connect took the first one listed.
  if (options.pinGiven && options.pin != 0) {
    index = -1;
    for (size_t i = 0; i < pins.size(); ++i) {
      if (statuses[i] == LOADER_OK && pins[i] == options.pin) index = static_cast<int32_t>(i);
    }
    if (index < 0) {
      statusOut("No handheld has PIN %s; attached: %s\n", pinText(options.pin).c_str(), attached.c_str());
      return;
    }
  } else if (statuses[0] != LOADER_OK) {
    statusOut("The first handheld does not answer; choose another with -p or MODHAUL_PIN (attached: %s)\n",
              attached.c_str());
    return;
  }
  char properties[kDescriptionSize];
  int32_t channel = LOADER_CHANNEL_UNKNOWN;
  if (loaderGetDeviceDetails(index, properties, sizeof properties, &channel) == LOADER_OK &&
      channel == LOADER_CHANNEL_BUSY) {
    statusOut("Handheld %s is busy: another program holds its channel; try again when it is done\n",
              pinText(pins[static_cast<size_t>(index)]).c_str());
  }
}

const char* fleetPasswordPrompt(int32_t maxAttempts, int32_t attemptsLeft) {
  // The -w password is offered as the prompt would offer it (once, never
  // on the last attempt); anything that would read keys is refused instead.
  // After a refused -w password the run ends with "invalid password"; the
  // handheld's next challenge is no request for a -w that was given.
  if (passwordHandedOut()) return nullptr;
  if (const char* given = commandLinePasswordOnly(maxAttempts, attemptsLeft)) return given;
  if (hasCommandLinePassword()) {
    statusOut("Error: the handheld has one password attempt left, which %s does not answer and %s does not "
              "prompt for; connect to it alone (-p) on a terminal\n",
              commandLinePasswordOption(), perHandheldOption(longOptions()));
    return nullptr;
  }
  statusOut("Error: the handheld asks for a password; %s does not prompt, give it with -w\n",
            perHandheldOption(longOptions()));
  return nullptr;
}

}  // namespace modhaul::cli
