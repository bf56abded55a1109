// modhaul-handheld: plays one handheld at a device endpoint.
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// The password on the first line of the file ("-": standard input),
// without its line end. False with *error when the file cannot be read or
// the line is empty: an empty password would protect nothing while looking
// as if it did.
bool readPassword(const std::string& file, std::string* password, std::string* error) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      *error = "cannot read the password file " + file;
      return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const bool emptyFile = text.empty();
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    *error = "the password file " + (file == "-" ? std::string("(standard input)") : file) +
             (emptyFile ? " is empty" : " has an empty first line") +
             ": the password goes on its first line, and an empty one is not allowed";
    return false;
  }
  *password = text;
  return true;
}

// Tells the service manager that started the handheld (NOTIFY_SOCKET set,
// as systemd does for a unit of Type=notify) that its endpoint takes
// connections: a start then returns only once clients can connect, and a
// handheld that cannot start fails the start itself.
void notifyReady() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract address
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static constexpr char kReady[] = "READY=1";
  if (sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) < 0) {
    logf(1, "cannot tell the service manager that the handheld is ready: %s", std::strerror(errno));
  }
  close(fd);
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
  // The password is read before the store is touched: a bad file changes
  // nothing.
  std::string password;
  if (!config.passwordFile.empty()) {
    std::string error;
    if (!readPassword(config.passwordFile, &password, &error)) {
      logf(0, "%s", error.c_str());
      return 1;
    }
  }
  Store store(config.storePath);
  Device device(store, config);
  if (!config.passwordFile.empty()) {
    std::array<uint8_t, modhaul::kPasswordDigestSize> digest{};
    modhaul::sha1Digest(reinterpret_cast<const uint8_t*>(password.data()), static_cast<int32_t>(password.size()),
                        digest.data(), static_cast<int32_t>(modhaul::kPasswordDigestSize));
    device.setPasswordDigest(digest);
  }
  if (config.firstHandle != 0) {
    Store::Transaction t(store);
    store.setHandleCursor(static_cast<uint16_t>(config.firstHandle));
    t.commit();
  }
  if (store.readOnly()) {
    logf(0, "serving the store read-only: listing and saving work, changes are refused "
            "('j') until it can be written again");
  } else if (!store.hasRoomFor(0)) {
    logf(0, "the disk of store %s is nearly full: new loads are refused ('j') until modules "
            "are erased or space is freed",
         config.storePath.c_str());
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
  // A closed terminal stops it as Ctrl-C does (socket removed, log folded
  // into the store); one started to ignore it (nohup) goes on ignoring it.
  struct sigaction hangUp {};
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);

  device.logEvent("SYSTEM", "handheld started");
  std::printf("modhaul-handheld ready: PIN 0x%08x at %s\n", static_cast<unsigned>(config.pin),
              server.socketPath().c_str());
  std::fflush(stdout);
  notifyReady();
  const bool kept = server.run();
  runningServer = nullptr;
  logf(1, "stopped");
  return kept ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Every upload stages its image (about 130 KB for a typical module) on
  // the connection's thread and frees it once stored. With glibc's default
  // thresholds the freed top of that thread's heap goes back to the system
  // at once, and the next upload faults each of its pages in again: about
  // 1.3 faults per 2040-byte piece. Keeping up to 32 MiB of freed memory,
  // and serving blocks below 8 MiB (any module or stream image) from the
  // heap, lets uploads reuse the same pages.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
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
