#include "cli/console.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "cli/terminal.h"

namespace modhaul::cli {
namespace {

bool gQuiet = false;
std::FILE* gOut = nullptr;  // null: stdout
std::FILE* gErr = nullptr;  // null: stderr
int32_t gProgressLength = 0;
int32_t gBytesTransferred = 0;
char gMessageBuffer[64];

std::FILE* outStream() { return gOut ? gOut : stdout; }
std::FILE* errStream() { return gErr ? gErr : stderr; }

int writeFormatted(std::FILE* stream, const char* format, va_list args) {
  int n = std::vfprintf(stream, format, args);
  return n < 0 ? 0 : n;
}

const char* const kUsage =
    "Usage: Modhaul [-p<pin>] [-d0|-d1] [-w<password>] [-q] <command>\n"
    "\n"
    "-p<pin>      Specifies the handheld PIN (hex pin prefix '0x')\n"
    "-d0          Disables VM debug mode\n"
    "-d1          Enables VM debug mode\n"
    "-w<password> Connects using the specified password\n"
    "-q           Quiet mode\n"
    "\n"
    "<command> is one of\n"
    "\n"
    "  dir [-d] [-s] [-1]\n"
    "    Lists modules on the handheld\n"
    "      -d     Display dependency information\n"
    "      -s     Display siblings\n"
    "      -1     Single column output\n"
    "\n"
    "  deviceinfo\n"
    "    Provides information on the handheld\n"
    "\n"
    "  load <.cod file> ...\n"
    "    Loads modules onto the handheld\n"
    "\n"
    "  load <.jad file>\n"
    "    Load modules described by JAD onto the handheld\n"
    "\n"
    "  load @<manifest> ...\n"
    "    Loads all modules named in <manifest> onto the handheld\n"
    "\n"
    "  save { <module> ... | -g <group> }\n"
    "    Retrieves modules from the handheld\n"
    "      -g     Retrieves all modules in a specified group\n"
    "\n"
    "  info [-d] [-s] [-v] <.cod file> ...\n"
    "    Provides information on the specified modules\n"
    "      -d     Display dependency information\n"
    "      -s     Display sibling information\n"
    "      -v     Display verbose module information\n"
    "\n"
    "  wipe [-a|-f]\n"
    "    Wipes the handheld\n"
    "      -a     Wipe applications only\n"
    "      -f     Wipe filesystem only\n"
    "\n"
    "  erase [-f] { <module> ... | -g <group> }\n"
    "    Erases modules on the handheld\n"
    "      -f     Force erase of in-use modules\n"
    "      -g     Erases all modules in a specified group\n"
    "\n"
    "  debugmode\n"
    "    Enables VM debug mode\n"
    "\n"
    "  eventlog\n"
    "    Retrives the handheld event log\n"
    "\n"
    "  cleareventlog\n"
    "    Clears the handheld event log\n"
    "\n"
    "  settime\n"
    "    Sets the time on the handheld to the current time\n"
    "\n"
    "  radio on|off\n"
    "    Turns the handheld's radio on or off\n"
    "\n"
    "  enum\n"
    "    Enumerates all USB handhelds\n"
    "\n"
    "  siblinginfo <.cod file> ...\n"
    "    Provides sibling information on the specified modules\n"
    "\n"
    "  screenshot [active|primary|auxiliary] <.bmp file>\n"
    "    Retreives the current contents of the specified screen\n"
    "    and saves it as a BMP file. If the screen is not\n"
    "    specified, the default is \"active\".\n"
    "\n"
    "  logstacktraces\n"
    "    Dumps the stack traces for all threads to the event log\n"
    "\n"
    "  resettofactory\n"
    "    Reset IT policy to factory settings\n"
    "    (Wipes all user data)\n"
    "\n"
    "  recoverflash <size in bytes>\n"
    "    Attempts to recover the specified amount of flash\n";

// Fixed texts of the status codes; null where a code has none.
const char* const kStatusTexts[] = {
    nullptr,                                                // 0
    "not connected",                                        // 1
    "invalid baud rate specified",                          // 2
    "unable to open port",                                  // 3
    "unable to send data to device",                        // 4
    "timeout waiting for response from device",             // 5
    "device handshake failed",                              // 6
    "protocol version mismatch",                            // 7
    "unable to open file",                                  // 8
    "unable to read file",                                  // 9
    "file is not a valid Java code file",                   // 10
    "buffer too small",                                     // 11
    "unable to connect to device",                          // 12
    "device filesystem is full",                            // 13
    nullptr,                                                // 14
    "invalid handle",                                       // 15
    "module is in use",                                     // 16
    "file is incompatible with data stored on the device",  // 17
    "operation cancelled",                                  // 18
    "invalid signature",                                    // 19
    nullptr,                                                // 20
    nullptr,                                                // 21
    "invalid parameter",                                    // 22
    "unknown request",                                      // 23
    "module excluded by IT Policy",                         // 24
    "module required by IT Policy",                         // 25
    nullptr,                                                // 26
    "not a sibling file",                                   // 27
    "not a non-sibling file",                               // 28
    "invalid password",                                     // 29
    "VM is not running",                                    // 30
    nullptr,                                                // 31
    "Patch files do not match installed software",          // 32
    "JAD file does not contain any valid Java code files",  // 33
    "JAD file references an invalid Java code file",        // 34
    "port not found",                                       // 35
    "The specified module was rejected by the device and cannot be loaded",         // 36
    "The specified archive is either compressed or has no valid Java code files",  // 37
};

}  // namespace

void setQuietMode(bool quiet) { gQuiet = quiet; }
bool quietMode() { return gQuiet; }

void setConsoleStreams(std::FILE* out, std::FILE* err) {
  gOut = out;
  gErr = err;
}

int consoleOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = gQuiet ? 0 : writeFormatted(outStream(), format, args);
  va_end(args);
  return n;
}

int statusOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = gQuiet ? 0 : writeFormatted(errStream(), format, args);
  va_end(args);
  return n;
}

int plainOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = writeFormatted(outStream(), format, args);
  va_end(args);
  return n;
}

void endProcess(int status) {
  // Results that never reached standard output (a full disk, a closed file)
  // must not end as a success.
  if ((std::fflush(outStream()) != 0 || std::ferror(outStream())) && status == 0) {
    statusOut("Error: %s\n", "unable to write standard output");
    status = kOutputFailedStatus;
  }
  std::fflush(errStream());
  std::fflush(nullptr);
  restoreTerminal();
  // _Exit: library threads may still be running; no static destructors.
  std::_Exit(status);
}

void printUsage() {
  std::fputs(kUsage, errStream());
  endProcess(255);
}

const char* statusText(LoaderStatus status) {
  constexpr int kTextCount = static_cast<int>(sizeof kStatusTexts / sizeof kStatusTexts[0]);
  if (status >= 0 && status < kTextCount && kStatusTexts[status] != nullptr) {
    return kStatusTexts[status];
  }
  if (status == LOADER_JAD_TOO_LARGE) {
    std::snprintf(gMessageBuffer, sizeof gMessageBuffer, "The specified JAD file exceeds maximum size %d", 16383);
  } else if (status == LOADER_JAD_ATTRIBUTE_TOO_LONG) {
    std::snprintf(gMessageBuffer, sizeof gMessageBuffer, "JAD attribute exceeded maximum length %d", 200);
  } else {
    std::snprintf(gMessageBuffer, sizeof gMessageBuffer, "unknown error %d", static_cast<int>(status));
  }
  return gMessageBuffer;
}

void requireSuccess(LoaderStatus status) {
  if (status == LOADER_OK) return;
  if (status == LOADER_PENDING) {
    statusOut("Pending\n");
    return;
  }
  statusOut("Error: %s\n", statusText(status));
  endProcess(status);
}

void beginItem(const char* format, ...) {
  if (gQuiet) return;
  gProgressLength = 0;
  // The label is sized to its text: long file names are shown whole.
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string label(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(label.data(), label.size() + 1, format, args);
  va_end(args);
  statusOut("%s", label.c_str());
}

int32_t showProgress(int32_t total, int32_t done) {
  for (int32_t i = 0; i < gProgressLength; ++i) statusOut("\b");
  gProgressLength = statusOut("%d of %d bytes", static_cast<int>(done), static_cast<int>(total));
  if (done == total) {
    gBytesTransferred = static_cast<int32_t>(static_cast<uint32_t>(gBytesTransferred) + static_cast<uint32_t>(done));
  }
  return 1;
}

void finishItem(LoaderStatus status) {
  for (int32_t i = 0; i < gProgressLength; ++i) statusOut("\b \b");
  if (status == LOADER_OK) {
    statusOut("Done\n");
  } else if (status == LOADER_PENDING) {
    statusOut("Pending\n");
  } else {
    statusOut("Error: %s\n", statusText(status));
    if (gQuiet) endProcess(status);
  }
}

int32_t bytesTransferred() { return gBytesTransferred; }
void resetBytesTransferred() { gBytesTransferred = 0; }

int32_t debugMessage(const char* text) {
  statusOut("debug: %s\n", text ? text : "");
  return 0;
}

}  // namespace modhaul::cli
