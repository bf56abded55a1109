// modhaul-handheld: plays one handheld at a device endpoint.
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "handheld/device.h"
#include "handheld/endpoint_server.h"
#include "handheld/log.h"
#include "handheld/options.h"
#include "handheld/store.h"
#include "base/sha1.h"

using namespace modhaul::handheld;

namespace {

EndpointServer* runningServer = nullptr;

void onStopSignal(int) {
  if (runningServer != nullptr) runningServer->stop();
}

// Creates every missing directory above `path` with mode 0700.
bool makeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The first line of the file ("-": standard input), without its line end.
bool readPassword(const std::string& file, std::string* password) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  *password = text;
  return true;
}

int run(Config config) {
  if (config.storePath.empty()) {
    config.storePath = defaultStorePath(config.pin);
    if (config.storePath.empty()) {
      logf(0, "no home directory for the default store: use --store");
      return 1;
    }
  }
  if (config.storePath != ":memory:" && !makeParents(config.storePath)) {
    logf(0, "cannot create the directory of %s: %s", config.storePath.c_str(), std::strerror(errno));
    return 1;
  }
  Store store(config.storePath);
  Device device(store, config);
  if (!config.passwordFile.empty()) {
    std::string password;
    if (!readPassword(config.passwordFile, &password)) {
      logf(0, "cannot read the password file %s", config.passwordFile.c_str());
      return 1;
    }
    std::array<uint8_t, modhaul::kPasswordDigestSize> digest{};
    modhaul::sha1Digest(reinterpret_cast<const uint8_t*>(password.data()), static_cast<int32_t>(password.size()),
                        digest.data(), static_cast<int32_t>(modhaul::kPasswordDigestSize));
    device.setPasswordDigest(digest);
  }

  EndpointServer server(device, config);
  std::string error;
  if (!server.start(&error)) {
    logf(0, "%s", error.c_str());
    return 1;
  }
  runningServer = &server;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  device.logEvent("SYSTEM", "handheld started");
  std::printf("modhaul-handheld ready: PIN 0x%08x at %s\n", static_cast<unsigned>(config.pin),
              server.socketPath().c_str());
  std::fflush(stdout);
  server.run();
  runningServer = nullptr;
  logf(1, "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The store holds the password digest: every file the handheld creates
  // is private to its user.
  umask(077);
  Config config;
  std::string error;
  switch (parseOptions(argc, argv, &config, &error)) {
    case ParseResult::kHelp:
      std::fputs(usageText(), stdout);
      return 0;
    case ParseResult::kError:
      std::fprintf(stderr, "modhaul-handheld: %s\nTry 'modhaul-handheld --help'.\n", error.c_str());
      return 2;
    case ParseResult::kRun:
      break;
  }
  setLogVerbosity(config.verbosity);
  try {
    return run(config);
  } catch (const StoreError& e) {
    logf(0, "%s", e.what());
    return 1;
  }
}
