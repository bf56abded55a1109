// Link throughput: single-packet exchanges and 2040-byte upload pieces
// through the real device manager component and a socket, against a minimal
// endpoint that answers every packet with 'd'; beside them a raw baseline
// that writes and reads the same frames on a socketpair with no library in
// between. Also the time of one connect + disconnect.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/exchange.h"
#include "api/modhaul.h"
#include "bench/loader_endpoint.h"
#include "base/protocol.h"
#include "platform/endpoint/endpoint_socket.h"
#include "platform/endpoint/testing/endpoint_test_server.h"

namespace {

using modhaul::Frame;
using modhaul::FrameType;
using Bytes = std::vector<uint8_t>;

// Serves one connection like a handheld's loader that agrees to everything:
// every request is answered 'd' ('e' for the handshake), a header's payload
// is awaited before the answer.
void serveLoader(int fd) {
  uint16_t pendingPayload = 0;
  uint8_t reply[4] = {0, 0, 0, 0};
  modhaul::bench::serveEndpoint(fd, 1, [&](const Bytes& message) {
    if (pendingPayload == 0 && message.size() == 4) {
      pendingPayload = static_cast<uint16_t>(message[2] | (message[3] << 8));
      reply[0] = message[0] == modhaul::kCmdHandshake ? 'e' : 'd';
      if (pendingPayload > 0) return;
    }
    pendingPayload = 0;
    modhaul::sendFrame(fd, FrameType::kData, reply, sizeof reply);
  });
}

// One endpoint in a private endpoint directory, serving connections one
// after another until the program ends.
struct Endpoint {
  modhaul::TestEndpointDirectory dir;
  modhaul::bench::EndpointListener listener{dir.path() + "/bench.sock", serveLoader};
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
  const modhaul::bench::ServedPair pair(serveLoader);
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
