// Benchmark support: the endpoint side of scripted loaders.
//
//   serveEndpoint(fd, pin, onMessage)  answers a connection's signal frames
//                                      as a handheld without a password
//                                      does and hands each data message on
//   sendPacket(fd, code, payload, n)   writes one loader reply
//   EndpointListener                   serves connections at a socket path
//   ServedPair                         a socketpair with a served far end,
//                                      for the raw baselines
#ifndef MODHAUL_BENCH_LOADER_ENDPOINT_H_
#define MODHAUL_BENCH_LOADER_ENDPOINT_H_

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint/endpoint_socket.h"
#include "platform/frame.h"

namespace modhaul::bench {

// Serves one connection until it ends: Q gets the properties with ZKPIN =
// pin, O opens the channel at once (Y, then the sync byte), C gets Z, F
// gets f; every D message goes to onMessage(const std::vector<uint8_t>&).
template <class OnMessage>
void serveEndpoint(int fd, int32_t pin, OnMessage onMessage) {
  Frame frame;
  bool malformed = false;
  while (receiveFrame(fd, &frame, &malformed)) {
    switch (frame.type) {
      case FrameType::kQuery: {
        std::vector<uint8_t> body;
        encodeProperties({{"ZKPIN", std::to_string(pin)}}, &body);
        sendFrame(fd, FrameType::kProperties, body.data(), body.size());
        break;
      }
      case FrameType::kOpen: {
        const uint8_t sync = 1;
        sendFrame(fd, FrameType::kOpened, nullptr, 0);
        sendFrame(fd, FrameType::kData, &sync, 1);
        break;
      }
      case FrameType::kData:
        onMessage(frame.body);
        break;
      case FrameType::kClose:
        sendFrame(fd, FrameType::kClosed, nullptr, 0);
        break;
      case FrameType::kFinish:
        sendFrame(fd, FrameType::kFinished, nullptr, 0);
        break;
      default:
        break;
    }
  }
}

// One loader packet as two data messages: the 4-byte header {code, 0,
// little-endian length}, then the payload when there is one. Both frames go
// in one write, so that the peer can take them in one read.
inline void sendPacket(int fd, uint8_t code, const uint8_t* payload, size_t size) {
  const uint8_t header[4] = {code, 0, static_cast<uint8_t>(size & 0xFF),
                             static_cast<uint8_t>(size >> 8)};
  std::vector<uint8_t> frames;
  frames.reserve(2 * kFrameHeaderSize + sizeof header + size);
  encodeFrame(FrameType::kData, header, sizeof header, &frames);
  if (size > 0) encodeFrame(FrameType::kData, payload, size, &frames);
  sendAll(fd, frames.data(), frames.size());
}

// Listens at path and serves connections one after another, each with
// serve(fd), until destroyed. A path that cannot be listened at ends the
// program: a benchmark without its endpoint measures nothing.
class EndpointListener {
 public:
  EndpointListener(const std::string& path, std::function<void(int)> serve) {
    std::string error;
    listener_ = listenEndpoint(path, &error);
    if (listener_ < 0) {
      std::fprintf(stderr, "endpoint: %s\n", error.c_str());
      std::abort();
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;  // the listener was shut down
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~EndpointListener() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  EndpointListener(const EndpointListener&) = delete;
  EndpointListener& operator=(const EndpointListener&) = delete;

 private:
  int listener_ = -1;
  std::thread thread_;
};

// A socketpair whose far end serve(fd) serves on a thread of its own; the
// near end, client(), is the benchmark's. The far end sees the end of the
// stream when the pair goes.
class ServedPair {
 public:
  explicit ServedPair(std::function<void(int)> serve) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    server_ = std::thread([fd = fds_[1], serve = std::move(serve)] { serve(fd); });
  }
  ~ServedPair() {
    if (fds_[0] < 0) return;
    ::shutdown(fds_[0], SHUT_RDWR);
    server_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  ServedPair(const ServedPair&) = delete;
  ServedPair& operator=(const ServedPair&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int client() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread server_;
};

}  // namespace modhaul::bench

#endif  // MODHAUL_BENCH_LOADER_ENDPOINT_H_
