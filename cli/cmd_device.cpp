// Commands on the handheld as a whole: device data, event log, clock, radio,
// enumeration, maintenance requests and screenshots.
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#include <strings.h>

#include "api/modhaul.h"
#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/event_follow.h"
#include "cli/event_log.h"
#include "cli/file_names.h"
#include "cli/json_output.h"
#include "cli/long_options.h"
#include "cli/png.h"
#include "cli/options.h"
#include "cli/output_folder.h"
#include "cli/screen.h"

namespace modhaul::cli {
namespace {

constexpr uint32_t kMetricsSize = 1024;
constexpr uint32_t kEventLogEntrySize = 2048;
constexpr uint32_t kPendingTextSize = 1024;
constexpr uint32_t kScreenBufferSize = 1048576;

// The metrics of one kind on one line, when the handheld delivers them.
void printMetrics(const char* heading, const char* jsonName,
                  LoaderStatus (*get)(unsigned char*, uint32_t, uint32_t*)) {
  unsigned char buffer[kMetricsSize];
  uint32_t length = 0;
  if (get(buffer, kMetricsSize, &length) != LOADER_OK) return;
  if (jsonMode()) {
    Json bytes = Json::array();
    for (uint32_t i = 0; i < length && i < kMetricsSize; ++i) bytes.push_back(buffer[i]);
    jsonDocument()[jsonName] = bytes;
  }
  consoleOut("%s", heading);
  for (uint32_t i = 0; i < length && i < kMetricsSize; ++i) consoleOut("0x%x ", buffer[i]);
  consoleOut("\n");
}

// A listing of the handhelds that failed ends the run as requireSuccess
// does, with the reason on a terminal.
void requireListing(LoaderStatus status) {
  if (status == LOADER_OK) return;
  statusOut("Error: %s\n", statusText(status));
  explainListingFailure();
  endProcess(status);
}

// enum --long (loaderListDeviceDetails): the handheld's PIN line, then its
// properties and its channel on lines under it; its entry onto the Json
// array `handhelds`. One whose properties could not be read (the library
// gives none: every handheld that answers reports its PIN) is named by its
// place in the list, and the run's status becomes 3.
int32_t describeHandheld(void* handhelds, int32_t index, int32_t pin, const char* properties, int32_t channel) {
  if (*properties == '\0') {
    consoleOut("handheld %d\n  properties: cannot be read (no answer)\n  channel: unknown\n",
               static_cast<int>(index) + 1);
    static_cast<Json*>(handhelds)->push_back(
        Json{{"pin", nullptr}, {"pinValue", nullptr}, {"properties", nullptr}, {"channel", "unknown"}});
    noteFailure(LOADER_UNABLE_TO_OPEN_PORT);
    return 0;
  }
  consoleOut("0x%x\n", static_cast<unsigned>(pin));
  Json list = Json::object();
  for (const char* entry = properties; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const char* equals = std::strchr(entry, '=');
    std::string name = equals ? std::string(entry, equals) : std::string(entry);
    std::string value = equals ? std::string(equals + 1) : std::string();
    consoleOut("  %s: %s\n", shownText(name).c_str(), shownText(value).c_str());
    list[name] = value;
  }
  const char* state = channel == LOADER_CHANNEL_FREE ? "free"
                      : channel == LOADER_CHANNEL_BUSY ? "busy (held by another program)"
                                                        : "unknown";
  consoleOut("  channel: %s\n", state);
  static_cast<Json*>(handhelds)->push_back(Json{
      {"pin", pinText(pin)},
      {"pinValue", pin},
      {"properties", list},
      {"channel", channel == LOADER_CHANNEL_FREE ? "free" : channel == LOADER_CHANNEL_BUSY ? "busy" : "unknown"}});
  return 0;
}

// Connects, makes one call and requires its success.
void simpleCommand(LoaderStatus (*call)()) {
  connectDevice();
  requireSuccess(call());
}

}  // namespace

void runDeviceInfo(int, char**) {
  connectDevice();
  DeviceInfo info = {};
  if (loaderGetDeviceInfo(&info) == LOADER_OK) {
    consoleOut("Hardware Id:     0x%x\n", info.hardwareId);
    consoleOut("PIN:             0x%x\n", info.pin);
    consoleOut("OS Version:      0x%x\n", info.osVersion);
    consoleOut("VM Version:      0x%x\n", info.vmVersion);
    consoleOut("Radio ID:        0x%x\n", info.radioId);
    consoleOut("Vendor ID:       %d\n", static_cast<int>(info.vendorId));
    consoleOut("Active WAFs:     0x%x\n", info.activeWafs);
    if (jsonMode()) {
      jsonDocument()["device"] = Json{{"hardwareId", info.hardwareId}, {"pin", pinText(static_cast<int32_t>(info.pin))},
                                      {"pinValue", info.pin},           {"osVersion", info.osVersion},
                                      {"vmVersion", info.vmVersion},    {"radioId", info.radioId},
                                      {"vendorId", info.vendorId},      {"activeWafs", info.activeWafs}};
    }
  }
  printMetrics("OS Metrics: ", "osMetrics", loaderGetOSMetrics);
  printMetrics("Bootrom Metrics: ", "bootromMetrics", loaderGetBootromMetrics);
}

void runEventLog(int argc, char** argv) {
  if (argc > 0 && std::strcmp(argv[0], "--follow") == 0) {
    // Run per handheld, the parent takes each run's output for one document:
    // lines that come until the run is stopped would never make one.
    if (jsonMode() && longOptions().fleetChild) {
      statusOut("Error: --json eventlog --follow writes the JSON Lines of one handheld; run it with -p for each\n");
      endProcess(kUsageStatus);
    }
    followEventLog();
  }
  connectDevice();
  if (jsonMode()) jsonDocument()["entries"] = Json::array();
  int32_t count = 0;
  requireSuccess(loaderGetEventLogSize(&count));
  auto entry = std::make_unique<char[]>(kEventLogEntrySize);
  count = eventLogEntriesToRead(count);
  for (int32_t i = 0; i < count; ++i) {
    entry[0] = '\0';
    requireSuccess(loaderGetEventLogEntry(i, entry.get(), kEventLogEntrySize));
    // Bounded by the buffer even if the terminator were missing.
    // The text output defuses escapes on a terminal; JSON escapes its own.
    const std::string_view text(entry.get(), strnlen(entry.get(), kEventLogEntrySize));
    consoleOut("%s", formatEventLogEntry(shownText(text)).c_str());
    if (jsonMode()) jsonDocument()["entries"].push_back(eventLogJson(text));
  }
}

void runClearEventLog(int, char**) { simpleCommand(loaderClearEventLog); }
void runResetToFactory(int, char**) { simpleCommand(loaderResetToFactory); }
void runLogStackTraces(int, char**) { simpleCommand(loaderLogStackTraces); }

// connectDevice itself sends the -d setting.
void runDebugMode(int, char**) { connectDevice(); }

void runSetTime(int argc, char** argv) {
  int32_t value;
  if (argc > 0) {
    // Text that is not a number must not set the clock to 1970.
    if (!isWholeNumber(argv[0])) printUsage();
    value = convertNumber(argv[0]);
    plainOut("%d\n", static_cast<int>(value));
  } else {
    value = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
  }
  connectDevice();
  requireSuccess(loaderSetTime(value));
}

void runRadio(int argc, char** argv) {
  bool on;
  if (argc > 0 && strcasecmp(argv[0], "on") == 0) {
    on = true;
  } else if (argc > 0 && strcasecmp(argv[0], "off") == 0) {
    on = false;
  } else {
    printUsage();
  }
  connectDevice();
  requireSuccess(on ? loaderActivateWAFs(-1) : loaderDeactivateWAFs(-1));
}

void runEnum(int argc, char** argv) {
  const bool details = argc > 0 && std::strcmp(argv[0], "--long") == 0;
  waitIfAsked(globalOptions(), longOptions());
  Json handhelds = Json::array();
  if (details) {
    // One listing for all of them: a listing per handheld would connect to
    // every handheld once for each.
    requireListing(loaderListDeviceDetails(describeHandheld, &handhelds));
  } else {
    // One whose PIN cannot be read (it does not answer) hides no other: it
    // is named by its place on standard error, which keeps standard output
    // to PINs, and the run's status becomes 3.
    std::vector<int32_t> pins;
    std::vector<int32_t> statuses;
    requireListing(listAttachedPins(&pins, &statuses));
    for (size_t i = 0; i < pins.size(); ++i) {
      if (statuses[i] != LOADER_OK) {
        statusOut("handheld %zu: Error: its PIN cannot be read (%s)\n", i + 1, statusText(statuses[i]));
        handhelds.push_back(Json{{"pin", nullptr}, {"pinValue", nullptr}});
        noteFailure(statuses[i]);
        continue;
      }
      consoleOut("0x%x\n", static_cast<unsigned>(pins[i]));
      handhelds.push_back(Json{{"pin", pinText(pins[i])}, {"pinValue", pins[i]}});
    }
  }
  // Only a listing that worked has them: a failed one's document has the
  // common fields alone.
  if (jsonMode()) jsonDocument()["handhelds"] = std::move(handhelds);
}

void runRecoverFlash(int argc, char** argv) {
  if (argc == 0) printUsage();
  // Text that is not a number must not send a recovery of 0 bytes.
  if (!isWholeNumber(argv[0])) printUsage();
  int32_t size = convertNumber(argv[0]);
  connectDevice();
  requireSuccess(loaderRecoverFlash(size));
}

void runForcePendingUpdates(int, char**) {
  connectDevice();
  char text[kPendingTextSize] = {};
  LoaderStatus status = loaderForcePendingUpdates(text, kPendingTextSize);
  if (status == LOADER_OK) return;
  if (status == LOADER_UNKNOWN_REQUEST) {
    statusOut("Error: not supported\n");
    return;
  }
  // The library fills the text only when the handheld refused with one.
  text[kPendingTextSize - 1] = '\0';
  statusOut("Error: %s\n", text[0] != '\0' ? shownStatusText(text).c_str() : statusText(status));
  endProcess(status);
}

void runSupportsHotSwap(int, char**) {
  connectDevice();
  statusOut(loaderSupportsHotSwap() == LOADER_OK ? "HotSwap: YES\n" : "HotSwap: NO\n");
}

void runScreenshot(int argc, char** argv) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kScreenBufferSize]());
  if (!buffer) endProcess(LOADER_OUT_OF_MEMORY);
  if (argc == 0) printUsage();
  const char* screen = argc >= 2 ? argv[0] : "active";
  const char* fileName = argc >= 2 ? argv[1] : argv[0];
  // A picture written to standard output has it to itself: the result
  // lines go to standard error, and neither a JSON document nor a fleet's
  // prefixed lines can share it.
  const bool pictureToOutput = namesStandardOutput(fileName);
  if (pictureToOutput && (jsonMode() || longOptions().fleetChild)) {
    statusOut("Error: %s is standard output, where %s\n", fileName,
              jsonMode() ? "the JSON document goes" : "each handheld's lines go: run it with -p for each");
    endProcess(kUsageStatus);
  }
  // On standard error it would follow the reports that come before it
  // (the connect, the progress): only quiet mode leaves it alone there.
  if (namesStandardError(fileName) && !quietMode()) {
    statusOut("Error: %s is standard error, where the reports go: give -q, or another file\n", fileName);
    endProcess(kUsageStatus);
  }
  int (*const resultOut)(const char*, ...) = pictureToOutput ? statusOut : consoleOut;
  connectDevice();
  beginItem("Retrieving screen (%s) data... ", screen);
  ScreenInfo info = {};
  LoaderStatus status = loaderScreenDump(screen, &info, buffer.get(), kScreenBufferSize, showProgress);
  finishItem(status);
  disconnectDevice();
  if (status != LOADER_OK) return;
  // Under --into the lines and the document name the file where it is.
  const std::string shownName = inRunFolder(fileName);
  if (jsonMode()) {
    jsonDocument()["screen"] = Json{{"name", screen},          {"type", info.type},   {"width", info.width},
                                    {"height", info.height},   {"depth", info.depth}, {"file", shownName},
                                    {"format", isPngName(fileName) ? "png" : "bmp"}};
  }
  resultOut("Screen type:     %d\n", static_cast<int>(info.type));
  resultOut("Screen width:    %d\n", static_cast<int>(info.width));
  resultOut("Screen height:   %d\n", static_cast<int>(info.height));
  resultOut("Screen depth:    %d\n", static_cast<int>(info.depth));
  // Only what arrived is read: the announced size, never past the buffer.
  // Data too short for the screen it claims is a malformed reply.
  size_t received = info.size < kScreenBufferSize ? info.size : kScreenBufferSize;
  int64_t needed = screenDataBytes(info.width, info.height, info.depth);
  LoaderStatus written = LOADER_TIMEOUT;
  if (needed >= 0 && static_cast<uint64_t>(needed) <= received) {
    written = info.depth == 1 ? convertMonochrome(fileName, buffer.get(), received, info.width, info.height)
                              : convertRgb565(fileName, buffer.get(), received, info.width, info.height);
  }
  if (written == LOADER_OK) {
    resultOut("%s created\n", shownName.c_str());
  } else {
    statusOut("Error: unable to write %s\n", shownName.c_str());
    noteFailure(written);
  }
  if (jsonMode()) jsonDocument()["screen"]["created"] = written == LOADER_OK;
}

}  // namespace modhaul::cli
