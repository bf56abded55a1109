// Throughput of the library's own transfer loops over an in-memory link
// that answers at once: the upload in pieces (module load), the bulk
// download into a buffer, and walking a module group image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "api/module_group.h"
#include "api/module_ops.h"
#include "api/session.h"
#include "api/transfer.h"
#include "base/wire.h"
#include "link/testing/quiet_link.h"

namespace {

using modhaul::LoaderDriver;

// Answers every request with 'd' (uploads), or serves a download of
// `downloadSize` bytes in 'n' packets of 2040 and a closing empty 'd'.
class InstantLink final : public modhaul::testing::QuietLink {
 public:
  explicit InstantLink(uint32_t downloadSize = 0) : remaining_(downloadSize) {}

  bool open(int32_t, int32_t) override { return true; }
  void close(bool) override {}
  bool sendRaw(const uint8_t*, int32_t) override { return true; }
  bool receiveRaw(uint8_t* buffer, int32_t count) override {
    if (payloadPending_ > 0) {
      // The payload read: its bytes are whatever the buffer held.
      payloadPending_ = 0;
      return true;
    }
    const uint32_t piece = remaining_ < modhaul::kMaxPayload ? remaining_ : modhaul::kMaxPayload;
    const uint8_t code = remaining_ > modhaul::kMaxPayload ? modhaul::kReplyMore : modhaul::kReplyDone;
    if (count != 4) return false;
    buffer[0] = code;
    buffer[1] = 0;
    modhaul::writeLE16(buffer + 2, piece);
    remaining_ -= piece;
    payloadPending_ = piece;
    return true;
  }

 private:
  uint32_t remaining_;
  uint32_t payloadPending_ = 0;
};

int32_t keepGoing(int32_t, int32_t) { return 1; }

void BM_UploadModuleImage(benchmark::State& state) {
  const std::vector<uint8_t> image(static_cast<size_t>(state.range(0)), 0x5A);
  InstantLink link;
  modhaul::setSessionLinkForTesting(&link);
  for (auto _ : state) {
    benchmark::DoNotOptimize(modhaul::sendModuleImage(image.data(), static_cast<uint32_t>(image.size()),
                                                      static_cast<int32_t>(image.size()), 0, false, keepGoing));
  }
  modhaul::setSessionLinkForTesting(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UploadModuleImage)->Arg(128 * 1024);

void BM_DownloadToBuffer(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(size);
  for (auto _ : state) {
    InstantLink link(size);
    benchmark::DoNotOptimize(modhaul::downloadToBuffer(link, buffer.data(), size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DownloadToBuffer)->Arg(1024 * 1024);

// getModule for every module of a group of 255: each lookup walks the image.
void BM_GroupModuleWalk(benchmark::State& state) {
  modhaul::DesktopCodeModuleGroupImpl* group = modhaul::DesktopCodeModuleGroupImpl::create("suite:vendor", 0);
  char name[32];
  for (int i = 0; i < 255; ++i) {
    std::snprintf(name, sizeof name, "module-%03d", i);
    group->addModule(name);
  }
  for (auto _ : state) {
    for (int32_t i = 0; i < 255; ++i) benchmark::DoNotOptimize(group->getModule(i));
  }
  group->destroy();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 255);
}
BENCHMARK(BM_GroupModuleWalk);

}  // namespace

BENCHMARK_MAIN();
