// Whole transfers through the exported Loader API, the endpoint component
// and a Unix socket: an 8 MiB set of sibling archives (16 applications of
// four modules of about 127 KiB) is loaded and saved back,
//   - against a scripted endpoint in this process that answers every
//     request at once and serves downloads from memory, and
//   - against a real `modhaul-handheld --store :memory:` process;
// beside them the raw baseline: the same request and reply frames written
// and read on a socketpair with no library in between.
//
// Counters: pieces/s is the rate of 2040-byte pieces (the unit the raw rows
// measure); cpu_us/piece the CPU time of this whole process per piece;
// peak_extra_KiB is how far this process's peak resident size rose above
// its resident size before the timed loop (the high-water mark is reset
// through /proc/self/clear_refs; -1 when that is not possible), next to
// bound_KiB, three times the largest module image plus the largest archive.
//
// The module set and the saved files live in $TMPDIR (else /tmp). Run with
// TMPDIR on a memory file system (TMPDIR=/dev/shm) to measure the link
// rather than the disk: the saves write 8 MiB per iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "files/testing/module_builder.h"
#include "base/protocol.h"
#include "base/wire.h"
#include "platform/endpoint/endpoint_dir.h"
#include "platform/endpoint/endpoint_socket.h"
#include "platform/endpoint/testing/scripted_endpoint.h"
#include "tests/support/handheld_launcher.h"

namespace {

using modhaul::Frame;
using modhaul::FrameType;
using modhaul::testing::LoaderRequest;
using modhaul::testing::ScriptedEndpoint;
using Bytes = std::vector<uint8_t>;

constexpr int kApplications = 16;
constexpr int kModulesPerApplication = 4;
constexpr int32_t kScriptedPin = 1;
constexpr int32_t kHandheldPin = 0x2A000001;

// ---- The module set ------------------------------------------------------

struct ModuleSet {
  modhaul::testing::TempDir dir;
  std::vector<std::string> archives;      // one file per application
  std::vector<Bytes> images;              // module images, application by application
  uint64_t totalImageBytes = 0;
  uint64_t pieces = 0;                    // 2040-byte pieces (the last of a module shorter)
  size_t largestImage = 0;
  size_t largestArchive = 0;

  ModuleSet() {
    for (int a = 0; a < kApplications; ++a) {
      std::vector<modhaul::testing::ModuleParams> paramsList(kModulesPerApplication);
      std::vector<std::string> names;
      for (int m = 0; m < kModulesPerApplication; ++m) {
        names.push_back("app" + std::to_string(a) + "-part" + std::to_string(m));
      }
      for (int m = 0; m < kModulesPerApplication; ++m) {
        modhaul::testing::ModuleParams& params = paramsList[static_cast<size_t>(m)];
        params.name = names[static_cast<size_t>(m)];
        params.siblings = names;
        params.codeSize = 65000;
        params.extraDataBytes = 65000;
        Bytes image = modhaul::testing::buildModule(params);
        totalImageBytes += image.size();
        pieces += (image.size() + modhaul::kMaxPayload - 1) / modhaul::kMaxPayload;
        largestImage = std::max(largestImage, image.size());
        images.push_back(std::move(image));
      }
      const Bytes archive = modhaul::testing::buildSiblingArchive(paramsList);
      largestArchive = std::max(largestArchive, archive.size());
      archives.push_back(dir.write("app" + std::to_string(a) + ".cod", archive));
    }
  }
};

ModuleSet& moduleSet() {
  static ModuleSet set;
  return set;
}

// ---- Memory --------------------------------------------------------------

// A field of /proc/self/status in KiB, or -1.
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Measures how far the peak resident size rises above the current one.
class PeakMemory {
 public:
  PeakMemory() : before_(statusKiB("VmRSS")) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets VmHWM to the current resident size
    clear.flush();
    usable_ = clear.good() && before_ >= 0;
  }
  double extraKiB() const {
    if (!usable_) return -1;
    return static_cast<double>(statusKiB("VmHWM") - before_);
  }

 private:
  long before_;
  bool usable_ = false;
};

// CPU time of the whole process (every thread: caller, component reader,
// in-process endpoint), in microseconds. Unlike the wall clock it does not
// count the time the machine gives to other work.
double processCpuMicroseconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// ---- The scripted endpoint -----------------------------------------------

// Answers the loader requests of one connection like a handheld that holds
// the module set: every upload request and piece gets 'd', the handle list
// names the first module of each application, a save downloads the images
// from memory. Handles are 1-based indexes into the set's images.
class ScriptedLoader {
 public:
  explicit ScriptedLoader(const ModuleSet& set) : set_(set) {}

  void request(ScriptedEndpoint::Peer& peer, const LoaderRequest& r) {
    const uint8_t* payload = r.payload.data();
    const size_t size = r.payload.size();
    uint8_t words[2 * kApplications];
    switch (r.code) {
      case modhaul::kCmdHandshake:
        return reply(peer, modhaul::kReplyHandshake, nullptr, 0);
      case modhaul::kCmdPiece:
        if (download_ != nullptr) return nextPiece(peer);
        return reply(peer, modhaul::kReplyDone, nullptr, 0);
      case modhaul::kCmdGetModuleHandles:
        for (int a = 0; a < kApplications; ++a) {
          modhaul::writeBE16(words + 2 * a, static_cast<uint32_t>(a * kModulesPerApplication + 1));
        }
        return reply(peer, modhaul::kReplyDone, words, 2 * kApplications);
      case modhaul::kCmdGetModuleSiblingHandles: {
        const int first = size == 2 ? (modhaul::readBE16(payload) - 1) / kModulesPerApplication *
                                              kModulesPerApplication + 1
                                    : 1;
        for (int m = 0; m < kModulesPerApplication; ++m) {
          modhaul::writeBE16(words + 2 * m, static_cast<uint32_t>(first + m));
        }
        return reply(peer, modhaul::kReplyDone, words, 2 * kModulesPerApplication);
      }
      case modhaul::kCmdSaveModule: {
        const size_t index = size == 2 ? modhaul::readBE16(payload) - 1u : set_.images.size();
        if (index >= set_.images.size()) return reply(peer, 'i', nullptr, 0);
        download_ = &set_.images[index];
        sent_ = 0;
        modhaul::writeBE32(words, static_cast<uint32_t>(download_->size()));
        return reply(peer, modhaul::kReplyDone, words, 4);
      }
      case modhaul::kCmdCancel:
        download_ = nullptr;
        return;
      default:  // load start, disconnect, anything else
        return reply(peer, modhaul::kReplyDone, nullptr, 0);
    }
  }

 private:
  void nextPiece(ScriptedEndpoint::Peer& peer) {
    const size_t piece = std::min<size_t>(download_->size() - sent_, modhaul::kMaxPayload);
    const uint8_t* bytes = download_->data() + sent_;
    sent_ += piece;
    const bool last = sent_ == download_->size();
    if (last) download_ = nullptr;
    reply(peer, last ? modhaul::kReplyDone : modhaul::kReplyMore, bytes, piece);
  }

  static void reply(ScriptedEndpoint::Peer& peer, uint8_t code, const uint8_t* payload, size_t size) {
    peer.sendPacket(code, payload, size);
  }

  const ModuleSet& set_;
  const Bytes* download_ = nullptr;
  size_t sent_ = 0;
};

// Serves each connection with a loader of its own; reads wait for ever (a
// benchmark may leave its connection idle).
void serveScripted(ScriptedEndpoint::Peer& peer) {
  ScriptedLoader loader(moduleSet());
  modhaul::testing::HandheldScript handheld;
  handheld.properties = {{"ZKPIN", std::to_string(kScriptedPin)}};
  handheld.onRequest = [&loader](ScriptedEndpoint::Peer& p, const LoaderRequest& r) { loader.request(p, r); };
  modhaul::testing::serveHandheld(peer, handheld);
}
constexpr modhaul::testing::ScriptedEndpointOptions kNoTimeout{.timeoutMs = 0};

// ---- The places the library connects to ----------------------------------

// A private endpoint directory (this process's XDG_RUNTIME_DIR points at
// it) holding the scripted endpoint and, once started, the handheld.
class Endpoints {
 public:
  Endpoints()
      : scripted_(listenPath(), serveScripted,
                  {.connections = modhaul::testing::kServeUntilStopped, .timeoutMs = 0}) {
    if (!scripted_.ok()) {
      std::fprintf(stderr, "endpoint: %s\n", scripted_.failures().front().c_str());
      std::abort();
    }
  }
  ~Endpoints() {
    if (handheld_) handheld_->stop();
  }

  // Starts the handheld at the first call; false when it does not run.
  bool handheld(std::string* error) {
    if (!handheld_) {
      modhaul::testing::HandheldOptions options;
      options.program = MODHAUL_HANDHELD;
      options.pin = kHandheldPin;
      options.store = ":memory:";
      options.args = {"-q"};
      handheld_ = std::make_unique<modhaul::testing::Handheld>(sandbox_, options);
      if (!handheld_->start()) {
        *error = handheld_->error();
        handheld_.reset();
        return false;
      }
    }
    return true;
  }

 private:
  // Points this process at the sandbox and makes its endpoint directory.
  std::string listenPath() {
    setenv("XDG_RUNTIME_DIR", sandbox_.root().c_str(), 1);
    std::string error;
    if (!modhaul::ensureEndpointDirectory(sandbox_.endpointDirectory(), &error)) {
      std::fprintf(stderr, "endpoint directory: %s\n", error.c_str());
      std::abort();
    }
    return sandbox_.endpointDirectory() + "/bench.sock";
  }

  modhaul::testing::EndpointSandbox sandbox_;
  ScriptedEndpoint scripted_;
  std::unique_ptr<modhaul::testing::Handheld> handheld_;
};

Endpoints& endpoints() {
  static Endpoints e;
  return e;
}

int32_t keepGoing(int32_t, int32_t) { return 1; }

enum Peer { kScripted = 0, kHandheld = 1 };

// Connects to the peer the benchmark's argument names; false (the
// benchmark skipped) when that fails.
bool connect(benchmark::State& state) {
  moduleSet();
  endpoints();
  int32_t pin = kScriptedPin;
  if (state.range(0) == kHandheld) {
    std::string error;
    if (!endpoints().handheld(&error)) {
      state.SkipWithError(("handheld: " + error).c_str());
      return false;
    }
    pin = kHandheldPin;
  }
  if (loaderConnect(3, pin, 115200, nullptr) != LOADER_OK) {
    state.SkipWithError("connect failed");
    return false;
  }
  return true;
}

// Where a save puts application i: beside the module set, in $TMPDIR.
std::string savedFile(int application) {
  return moduleSet().dir.file("saved" + std::to_string(application) + ".cod");
}

LoaderStatus loadAll() {
  for (const std::string& archive : moduleSet().archives) {
    if (const LoaderStatus s = loaderLoadModule(archive.c_str(), 0, keepGoing); s != LOADER_OK) return s;
  }
  return LOADER_OK;
}

LoaderStatus saveAll() {
  uint16_t handles[64];
  int32_t count = 0;
  if (const LoaderStatus s = loaderGetModuleHandles(handles, 64, &count); s != LOADER_OK) return s;
  if (count != kApplications) return -1;  // not the set that was loaded
  for (int32_t i = 0; i < count; ++i) {
    const std::string file = savedFile(i);
    if (const LoaderStatus s = loaderSaveModule(handles[i], file.c_str(), keepGoing); s != LOADER_OK) {
      return s;
    }
  }
  return LOADER_OK;
}

// A saved application holds the same members as the archive it came from,
// so its file has the same size.
bool savedFilesMatch() {
  for (int i = 0; i < kApplications; ++i) {
    if (modhaul::testing::readFileBytes(savedFile(i)).size() !=
        modhaul::testing::readFileBytes(moduleSet().archives[static_cast<size_t>(i)]).size()) {
      return false;
    }
  }
  return true;
}

// Runs one whole transfer of the set per iteration over a connection made
// before the loop, and reports the piece rate and the memory it took.
void transferSet(benchmark::State& state, LoaderStatus (*transfer)()) {
  if (!connect(state)) return;
  // A save needs the set on the handheld (the scripted endpoint always has
  // it), and what it saves must be what was loaded.
  if (transfer == saveAll &&
      ((state.range(0) == kHandheld && loadAll() != LOADER_OK) || saveAll() != LOADER_OK ||
       !savedFilesMatch())) {
    state.SkipWithError("the set did not come back as it was loaded");
    loaderDisconnect(0);
    return;
  }
  const PeakMemory memory;
  const double cpuBefore = processCpuMicroseconds();
  for (auto _ : state) {
    if (const LoaderStatus s = transfer(); s != LOADER_OK) {
      state.SkipWithError(("transfer failed with status " + std::to_string(s)).c_str());
      break;
    }
  }
  const ModuleSet& set = moduleSet();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.totalImageBytes));
  state.counters["pieces/s"] = benchmark::Counter(static_cast<double>(state.iterations() * set.pieces),
                                                  benchmark::Counter::kIsRate);
  state.counters["cpu_us/piece"] = (processCpuMicroseconds() - cpuBefore) /
                                   static_cast<double>(state.iterations() * set.pieces);
  state.counters["peak_extra_KiB"] = memory.extraKiB();
  state.counters["bound_KiB"] = static_cast<double>(3 * set.largestImage + set.largestArchive) / 1024;
  loaderDisconnect(0);
}

void BM_LoadSet(benchmark::State& state) { transferSet(state, loadAll); }
BENCHMARK(BM_LoadSet)->ArgName("handheld")->Arg(kScripted)->Arg(kHandheld)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SaveSet(benchmark::State& state) { transferSet(state, saveAll); }
BENCHMARK(BM_SaveSet)->ArgName("handheld")->Arg(kScripted)->Arg(kHandheld)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Raw baseline ------------------------------------------------------------

// One piece per iteration on a socketpair, served by the same scripted
// loader: an upload piece (104 header and 2040 bytes, answered by a 'd'
// header) or a download piece (104 header, answered by an 'n' header and
// 2040 bytes).
void rawPieces(benchmark::State& state, bool download) {
  moduleSet();
  const ScriptedEndpoint pair(serveScripted, kNoTimeout);
  if (!pair.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const int fd = pair.client();
  const uint8_t piece[4] = {modhaul::kCmdPiece, 0, modhaul::kMaxPayload & 0xFF, modhaul::kMaxPayload >> 8};
  const uint8_t next[4] = {modhaul::kCmdPiece, 0, 0, 0};
  const uint8_t save[4] = {modhaul::kCmdSaveModule, 0, 2, 0};
  const uint8_t firstHandle[2] = {0, 1};
  const Bytes body(modhaul::kMaxPayload, 0x5A);
  Frame answer;
  bool malformed = false;
  const auto receive = [&] { return modhaul::receiveFrame(fd, &answer, &malformed); };
  size_t left = 0;  // full pieces left in the current download
  const double cpuBefore = processCpuMicroseconds();
  for (auto _ : state) {
    bool ok = true;
    if (download && left == 0) {
      // A new download, outside the piece count: 126 and its 'd'.
      state.PauseTiming();
      modhaul::sendFrame(fd, FrameType::kData, save, sizeof save);
      modhaul::sendFrame(fd, FrameType::kData, firstHandle, sizeof firstHandle);
      ok = receive() && receive();
      left = moduleSet().images[0].size() / modhaul::kMaxPayload;
      state.ResumeTiming();
    }
    if (download) {
      modhaul::sendFrame(fd, FrameType::kData, next, sizeof next);
      ok = ok && receive() && receive();
      --left;
    } else {
      modhaul::sendFrame(fd, FrameType::kData, piece, sizeof piece);
      modhaul::sendFrame(fd, FrameType::kData, body.data(), body.size());
      ok = receive();
    }
    if (!ok) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.counters["pieces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us/piece"] =
      (processCpuMicroseconds() - cpuBefore) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(modhaul::kMaxPayload));
}

void BM_RawUploadPiece(benchmark::State& state) { rawPieces(state, false); }
BENCHMARK(BM_RawUploadPiece)->UseRealTime();

void BM_RawDownloadPiece(benchmark::State& state) { rawPieces(state, true); }
BENCHMARK(BM_RawDownloadPiece)->UseRealTime();

// ---- Files for the command-line figures ------------------------------------

// A sibling archive of 255 small modules, each of which names all 255 as its
// siblings: the largest name union `info -s` can meet.
Bytes siblingArchive255() {
  std::vector<std::string> names;
  for (int i = 0; i < 255; ++i) names.push_back(i == 0 ? "big" : "big-" + std::to_string(i));
  std::vector<modhaul::testing::ModuleParams> modules;
  for (const std::string& name : names) {
    modhaul::testing::ModuleParams params;
    params.name = name;
    params.siblings = names;
    modules.push_back(params);
  }
  return modhaul::testing::buildSiblingArchive(modules);
}

// Writes into dir the module set of this benchmark (set/app<i>.cod, the
// manifest set.txt and set-pieces.txt, the number of 2040-byte pieces its
// images make), `count` small modules with names m0000, m0001, ...
// (many/m<i>.cod and many.txt), and sibling255.cod, for the command-line
// benchmark scripts. Returns the exit status.
int writeFiles(const std::string& dir, int count) {
  std::error_code error;
  std::filesystem::create_directories(dir + "/set", error);
  std::filesystem::create_directories(dir + "/many", error);
  if (error) {
    std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), error.message().c_str());
    return 1;
  }
  std::ofstream set(dir + "/set.txt");
  for (size_t a = 0; a < moduleSet().archives.size(); ++a) {
    const std::string path = dir + "/set/app" + std::to_string(a) + ".cod";
    std::filesystem::copy_file(moduleSet().archives[a], path,
                               std::filesystem::copy_options::overwrite_existing, error);
    set << path << "\n";
  }
  std::ofstream many(dir + "/many.txt");
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%04d", i);
    modhaul::testing::ModuleParams params;
    params.name = name;
    const Bytes image = modhaul::testing::buildModule(params);
    const std::string path = dir + "/many/" + name + ".cod";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    many << path << "\n";
  }
  std::ofstream pieces(dir + "/set-pieces.txt");
  pieces << moduleSet().pieces << "\n";
  const Bytes big = siblingArchive255();
  std::ofstream(dir + "/sibling255.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  set.flush();
  many.flush();
  pieces.flush();
  if (error || !set || !many || !pieces) {
    std::fprintf(stderr, "cannot write the files in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// bench_transfer_e2e [benchmark options]
// bench_transfer_e2e --write-files DIR COUNT
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write-files") {
    return writeFiles(argv[2], std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
