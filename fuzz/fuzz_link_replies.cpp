// The desktop side against a hostile handheld: a link whose incoming
// channel messages are the fuzzer's bytes drives the exported device
// functions. Input: [operation, parameter, reply bytes...]; every receive
// takes exactly the bytes it asks for from the reply bytes and fails once
// they run out (the handheld went away).
//
// Beyond "no crash, no read outside a buffer", each run checks what a
// lying handheld must never achieve: a malformed request on the wire, a
// local file damaged by a failed save or dump, a temporary file left
// behind, an endless exchange, or results outside the caller's buffers.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "api/session.h"
#include "files/testing/module_builder.h"
#include "base/protocol.h"
#include "link/loader_driver.h"
#include "base/wire.h"
#include "link/testing/quiet_link.h"

using namespace modhaul;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Replies come from the input; requests are checked for their framing.
class HostileLink final : public modhaul::testing::QuietLink {
 public:
  void reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
    pendingPayload_ = 0;
    messages_ = 0;
  }

  bool open(int32_t, int32_t) override { return true; }
  void close(bool) override {}
  bool sendRaw(const uint8_t* bytes, int32_t count) override {
    check(bytes != nullptr);
    if (pendingPayload_ > 0) {
      // The payload message of the header just sent, exactly as announced.
      check(count == pendingPayload_ && count <= kMaxPayload);
      pendingPayload_ = 0;
    } else {
      check(count == 4);
      pendingPayload_ = readLE16(bytes + 2);
      check(pendingPayload_ <= kMaxPayload);
    }
    // Every request waits for data that the input must supply, so the
    // number of requests is bounded by the input; far more means a loop
    // that does not end on what the handheld says.
    check(++messages_ < 8 * (size_ + 64));
    return true;
  }
  bool receiveRaw(uint8_t* buffer, int32_t count) override {
    check(count > 0 && count <= 0xFFFF);  // one header or one announced payload
    if (static_cast<size_t>(count) > size_ - at_) {
      at_ = size_;
      return false;
    }
    std::memcpy(buffer, data_ + at_, static_cast<size_t>(count));
    at_ += static_cast<size_t>(count);
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
  int32_t pendingPayload_ = 0;
  size_t messages_ = 0;
};

HostileLink g_link;

const std::string kOldContent = "the file that was here before";
const std::set<std::string> Fixtures = {"app.cod", "pair.cod", "app.jad", "saved.cod", "dump.bin", "stream.bin"};

std::string readFile(const char* path) {
  std::string out;
  if (std::FILE* f = std::fopen(path, "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

void writeFile(const char* path, const std::string& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

void writeFile(const char* path, const std::vector<uint8_t>& bytes) {
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string g_home;     // the fuzzer's own working directory
std::string g_workDir;  // ours, with the local files

void tearDown();

// A private working directory with the local files the operations use.
// Saves name their files after the handheld's module names, relative to
// the current directory, so every run happens inside it.
void setUp() {
  // Memory-backed when possible: every save syncs its file.
  char shared[] = "/dev/shm/modhaul-fuzz-link-XXXXXX";
  char temporary[] = "/tmp/modhaul-fuzz-link-XXXXXX";
  char* pattern = mkdtemp(shared) != nullptr ? shared : temporary;
  check(pattern == shared || mkdtemp(temporary) != nullptr);
  char* home = getcwd(nullptr, 0);
  check(home != nullptr);
  g_home = home;
  std::free(home);
  g_workDir = pattern;
  check(chdir(pattern) == 0);
  check(std::freopen("/dev/null", "w", stdout) != nullptr);  // "... loaded" lines
  testing::ModuleParams app;
  app.name = "app";
  writeFile("app.cod", testing::buildModule(app));
  testing::ModuleParams one;
  one.name = "pair";
  one.siblings = {"pair", "pair-1"};
  testing::ModuleParams two = one;
  two.name = "pair-1";
  writeFile("pair.cod", testing::buildSiblingArchive({one, two}));
  writeFile("app.jad", testing::buildJad({{"MIDlet-Name", "App"},
                                          {"MIDlet-Vendor", "Maker"},
                                          {"MIDlet-Version", "1.0"},
                                          {"QVX-COD-URL", "app.cod"},
                                          {"QVX-COD-URL-1", "pair.cod"},
                                          {"QVX-Key", "value"},
                                          {"Copyright", "(c) Maker"}}));
  writeFile("stream.bin", std::string(3000, 's'));
  check(chdir(g_home.c_str()) == 0);
  std::atexit(tearDown);
}

// The name of a replacement's temporary file: ".", the target, ".modhaul-"
// and six letters or digits. Saved modules always end in ".cod", which
// those six never do, whatever the module's name holds.
bool isTemporary(const std::string& name) {
  const std::string infix = ".modhaul-";
  const size_t tail = infix.size() + 6;
  return name.size() > tail && name[0] == '.' && name.compare(name.size() - tail, infix.size(), infix) == 0;
}

// Files the run left (everything but the fixtures with `all` false): saved
// modules named by the handheld go; a temporary file of a replacement must
// never be left.
void sweep(bool all = false) {
  DIR* dir = opendir(".");
  check(dir != nullptr);
  std::vector<std::string> extra;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || (!all && Fixtures.count(name) != 0)) continue;
    if (!all) check(!isTemporary(name));
    extra.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : extra) std::remove(name.c_str());
}

void tearDown() {
  if (chdir(g_workDir.c_str()) != 0) return;
  sweep(true);
  if (chdir(g_home.c_str()) == 0) rmdir(g_workDir.c_str());
}

int32_t keepGoing(int32_t, int32_t) { return 1; }
int32_t stopAtOnce(int32_t, int32_t) { return 0; }

void readGroup(CodeModuleGroup* group) {
  group->getFlags();
  group->getName();
  for (int32_t i = 0; i < 64 && group->getModule(i) != nullptr; ++i) {}
  for (int32_t i = 0; i < 64 && group->getDependency(i) != nullptr; ++i) {}
  group->getFriendlyName(0x409);
  group->getVendor(0);
  group->findProperty("QVX-Key");
  int32_t size = 0;
  check(group->serialize(&size) != nullptr && size % 4 == 0);
}

CodeModuleGroup* smallGroup() {
  CodeModuleGroup* group = nullptr;
  check(loaderCreateModuleGroup("App:Maker", 0, &group) == LOADER_OK);
  group->addModule("app");
  group->addFriendlyName(0, "App");
  group->addVendor(0, "Maker");
  return group;
}

void checkHandles(LoaderStatus status, int32_t count, int32_t capacity) {
  if (status == LOADER_OK) check(count >= 0 && count <= capacity);
}

// A save or dump into `target`: a failure keeps what was there.
template <typename Save>
void saveOver(const char* target, Save save) {
  writeFile(target, kOldContent);
  const LoaderStatus status = save();
  if (status != LOADER_OK) check(readFile(target) == kOldContent);
}

void run(uint8_t operation, uint8_t parameter) {
  switch (operation % 24) {
    case 0: {
      uint16_t handles[64];
      int32_t count = -1;
      const int32_t capacity = parameter % 65;
      checkHandles(loaderGetModuleHandles(handles, capacity, &count), count, capacity);
      break;
    }
    case 1: {
      uint16_t handles[8];
      int32_t count = -1;
      checkHandles(loaderGetModuleSiblingHandles(parameter, handles, 8, &count), count, 8);
      break;
    }
    case 2: {
      uint16_t handles[16];
      int32_t count = -1;
      checkHandles(loaderGetModuleGroupHandles(handles, 16, &count), count, 16);
      break;
    }
    case 3: {
      char name[] = "app.cod";
      uint16_t handle = 0;
      loaderGetModuleHandle(name, &handle);
      loaderGetModuleGroupHandle("App:Maker", &handle);
      break;
    }
    case 4: {
      FileInfo info;
      if (loaderGetModuleInfo(parameter, &info, parameter & 1) == LOADER_OK) {
        check(std::memchr(info.name, 0, sizeof info.name) != nullptr);
        check(std::memchr(info.version, 0, sizeof info.version) != nullptr);
      }
      break;
    }
    case 5: {
      std::vector<char> buffer(parameter);
      if (loaderGetModuleDependencies(1, buffer.data(), parameter) == LOADER_OK) {
        check(std::memchr(buffer.data(), 0, buffer.size()) != nullptr);
      }
      break;
    }
    case 6:
      loaderLoadModule(parameter & 1 ? "pair.cod" : "app.cod", parameter & 2, parameter & 4 ? stopAtOnce : keepGoing);
      break;
    case 7:
      saveOver("saved.cod", [&] { return loaderSaveModule(parameter, "saved", parameter & 1 ? keepGoing : nullptr); });
      break;
    case 8: {
      DeviceInfo info;
      loaderGetDeviceInfo(&info);
      break;
    }
    case 9: {
      std::vector<unsigned char> buffer(parameter);
      uint32_t length = 0;
      const LoaderStatus status = parameter & 1 ? loaderGetOSMetrics(buffer.data(), parameter, &length)
                                                : loaderGetBootromMetrics(buffer.data(), parameter, &length);
      if (status == LOADER_OK) check(length <= parameter);
      break;
    }
    case 10: {
      int32_t count = 0;
      loaderGetEventLogSize(&count);
      std::vector<char> buffer(parameter);
      if (loaderGetEventLogEntry(0, buffer.data(), parameter) == LOADER_OK) {
        check(std::memchr(buffer.data(), 0, buffer.size()) != nullptr);
      }
      break;
    }
    case 11: {
      ScreenInfo info;
      const uint32_t size = parameter * 64u;
      std::vector<unsigned char> buffer(size);
      if (loaderScreenDump(parameter & 1 ? "auxiliary" : "primary", &info, buffer.data(), size, keepGoing) ==
          LOADER_OK) {
        check(info.size <= size);
      }
      break;
    }
    case 12: {
      const uint32_t size = parameter * 64u;
      std::vector<unsigned char> buffer(size);
      uint32_t got = 0;
      if (loaderNvStoreDump(&got, buffer.data(), size, nullptr) == LOADER_OK) check(got <= size);
      break;
    }
    case 13:
      saveOver("dump.bin", [] { return loaderJavaDump("dump.bin"); });
      break;
    case 14: {
      CodeModuleGroup* group = nullptr;
      if (loaderGetModuleGroup(parameter, &group) == LOADER_OK) {
        readGroup(group);
        group->destroy();
      }
      break;
    }
    case 15: {
      CodeModuleGroup* group = smallGroup();
      if (parameter & 1) {
        loaderReplaceModuleGroup(group);
      } else {
        loaderPutModuleGroup(group);
      }
      group->destroy();
      break;
    }
    case 16:
      loaderLoadJADFile("app.jad", 0, parameter & 1 ? stopAtOnce : nullptr);
      break;
    case 17:
      loaderSaveJADFile("app.jad", nullptr);
      break;
    case 18:
      loaderDeleteJADFile("app.jad", parameter & 1);
      break;
    case 19:
      if (parameter & 1) {
        loaderSaveGroup("App:Maker", nullptr);
      } else {
        loaderDeleteGroup("App:Maker", parameter & 2);
      }
      break;
    case 20: {
      char buffer[64];
      parameter & 1 ? loaderActivateWAFs(0x1F) : loaderDeactivateWAFs(0x1F);
      loaderForcePendingUpdates(buffer, sizeof buffer);
      break;
    }
    case 21:
      loaderLoadOTASLStream("stream", "stream.bin", "info", parameter & 1 ? stopAtOnce : keepGoing);
      break;
    case 22:
      // Simple requests whose reply is only a status.
      loaderDeleteModule(parameter, parameter & 1);
      loaderSetTime(0);
      loaderDebugMode(1);
      loaderSupportsHotSwap();
      break;
    case 23: {
      // Connect over the hostile link: sync byte, handshake, disconnect.
      setSessionLinkForTesting(nullptr);
      setLinkMakerForTesting(LinkMaker{[](PasswordPrompt) -> LoaderDriver* { return &g_link; },
                                       [](LoaderDriver*) {}});
      if (loaderConnect(0, 0x2A000001, parameter & 1 ? -1 : 115200, nullptr) == LOADER_OK) {
        loaderDisconnect(parameter & 2);
      }
      setLinkMakerForTesting(LinkMaker{});
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 2) return 0;
  check(chdir(g_workDir.c_str()) == 0);
  g_link.reset(data + 2, size - 2);
  setSessionLinkForTesting(&g_link);
  run(data[0], data[1]);
  setSessionLinkForTesting(nullptr);
  sweep();
  check(chdir(g_home.c_str()) == 0);
  return 0;
}
