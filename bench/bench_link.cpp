// Link throughput: single-packet exchanges and 2040-byte upload pieces
// through the real device manager component and a socket, against a minimal
// endpoint that answers every packet with 'd'; beside them a raw baseline
// that writes and reads the same frames on a socketpair with no library in
// between. Also the time of one connect + disconnect.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/exchange.h"
#include "api/modhaul.h"
#include "base/protocol.h"
#include "platform/endpoint/endpoint_socket.h"
#include "platform/endpoint/testing/scripted_endpoint.h"

namespace {

using modhaul::Frame;
using modhaul::FrameType;
using modhaul::testing::ScriptedEndpoint;
using Bytes = std::vector<uint8_t>;

// A handheld's loader that agrees to everything: every request is answered
// 'd' ('e' for the handshake), a header's payload is awaited before the
// answer. Reads wait for ever: a benchmark may leave its connection idle.
ScriptedEndpoint::Script loader() { return modhaul::testing::handheldScript({}); }
constexpr modhaul::testing::ScriptedEndpointOptions kUntilStopped{
    .connections = modhaul::testing::kServeUntilStopped, .timeoutMs = 0};

// One endpoint in a private endpoint directory, serving connections one
// after another until the program ends. Without it the benchmarks measure
// nothing, so a failure to listen ends the program.
struct Endpoint {
  Endpoint() {
    if (!listener.ok()) {
      std::fprintf(stderr, "endpoint: %s\n", listener.failures().front().c_str());
      std::abort();
    }
  }
  modhaul::testing::TestEndpointDirectory dir;
  ScriptedEndpoint listener{dir.path() + "/bench.sock", loader(), kUntilStopped};
};

Endpoint& endpoint() {
  static Endpoint e;
  return e;
}

void connectOrSkip(benchmark::State& state) {
  endpoint();
  if (loaderConnect(3, 0, 115200, nullptr) != LOADER_OK) state.SkipWithError("connect failed");
}

void BM_LinkSinglePacket(benchmark::State& state) {
  connectOrSkip(state);
  modhaul::Packet reply;
  for (auto _ : state) {
    if (modhaul::exchange(modhaul::kCmdClearEventLog, nullptr, 0, reply) != LOADER_OK) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  loaderDisconnect(0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkSinglePacket)->UseRealTime();

void BM_LinkUploadPiece(benchmark::State& state) {
  connectOrSkip(state);
  const Bytes piece(modhaul::kMaxPayload, 0x5A);
  modhaul::Packet reply;
  for (auto _ : state) {
    if (modhaul::exchange(modhaul::kCmdPiece, piece.data(), modhaul::kMaxPayload, reply) != LOADER_OK) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  loaderDisconnect(0);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * modhaul::kMaxPayload);
}
BENCHMARK(BM_LinkUploadPiece)->UseRealTime();

// The same frames on a socketpair: the request as one or two D frames, the
// answer as one, read and written by two threads directly.
void rawExchanges(benchmark::State& state, size_t payload) {
  const ScriptedEndpoint pair(loader(), {.timeoutMs = 0});
  if (!pair.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const int fd = pair.client();
  const uint8_t header[4] = {modhaul::kCmdPiece, 0, static_cast<uint8_t>(payload & 0xFF),
                             static_cast<uint8_t>(payload >> 8)};
  const Bytes body(payload, 0x5A);
  Frame answer;
  bool malformed = false;
  for (auto _ : state) {
    modhaul::sendFrame(fd, FrameType::kData, header, sizeof header);
    if (payload > 0) modhaul::sendFrame(fd, FrameType::kData, body.data(), body.size());
    if (!modhaul::receiveFrame(fd, &answer, &malformed)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (payload > 0) state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload));
}

void BM_RawSinglePacket(benchmark::State& state) { rawExchanges(state, 0); }
BENCHMARK(BM_RawSinglePacket)->UseRealTime();

void BM_RawUploadPiece(benchmark::State& state) { rawExchanges(state, modhaul::kMaxPayload); }
BENCHMARK(BM_RawUploadPiece)->UseRealTime();

void BM_ConnectDisconnect(benchmark::State& state) {
  endpoint();
  for (auto _ : state) {
    if (loaderConnect(3, 0, 115200, nullptr) != LOADER_OK) {
      state.SkipWithError("connect failed");
      break;
    }
    loaderDisconnect(0);
  }
}
BENCHMARK(BM_ConnectDisconnect)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
