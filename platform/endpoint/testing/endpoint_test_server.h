// Test support (header only, for tests): a private endpoint directory under
// a temporary XDG_RUNTIME_DIR, and a scripted endpoint that serves one
// connection on its own thread by running a script over the socket.
//
//   TestEndpointDirectory dir;            // sets XDG_RUNTIME_DIR, makes D 0700
//   ScriptedEndpoint endpoint(dir.path() + "/a.sock", [](ScriptedEndpoint::Peer& peer) {
//     peer.expect(FrameType::kQuery);
//     peer.sendProperties({{"ZKPIN", "42"}});
//   });
//
// Reads on the endpoint side time out after 10 seconds, so a script waiting
// for a frame that never comes ends instead of hanging the test. A script
// records what went wrong with fail(); failures() lists it after join().
#ifndef MODHAUL_PLATFORM_ENDPOINT_TESTING_ENDPOINT_TEST_SERVER_H_
#define MODHAUL_PLATFORM_ENDPOINT_TESTING_ENDPOINT_TEST_SERVER_H_

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint/endpoint_dir.h"
#include "platform/frame.h"

namespace modhaul {

class TestEndpointDirectory {
 public:
  TestEndpointDirectory() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old, hadOld_ = true;
    char pattern[] = "/tmp/modhaul-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    root_ = made ? made : "";
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    path_ = root_ + "/modhaul";
    mkdir(path_.c_str(), 0700);
  }
  ~TestEndpointDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (hadOld_) {
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  TestEndpointDirectory(const TestEndpointDirectory&) = delete;
  TestEndpointDirectory& operator=(const TestEndpointDirectory&) = delete;

  const std::string& root() const { return root_; }  // the XDG_RUNTIME_DIR
  const std::string& path() const { return path_; }  // D

 private:
  std::string root_;
  std::string path_;
  std::string saved_;
  bool hadOld_ = false;
};

class ScriptedEndpoint {
 public:
  // The endpoint's side of one connection.
  class Peer {
   public:
    Peer(int fd, ScriptedEndpoint* owner) : fd_(fd), owner_(owner) {}
    int fd() const { return fd_; }

    // Next frame; false at the end of the stream or on a malformed frame.
    bool receive(Frame* frame) {
      bool malformed = false;
      return receiveFrame(fd_, frame, &malformed);
    }
    // Next frame, which must be of the given type (else fail() and an empty
    // frame of that type).
    Frame expect(FrameType type) {
      Frame frame;
      if (!receive(&frame)) {
        fail(std::string("expected ") + static_cast<char>(type) + ", connection ended");
        return Frame{type, {}};
      }
      if (frame.type != type) {
        fail(std::string("expected ") + static_cast<char>(type) + ", got " +
             static_cast<char>(frame.type));
      }
      return frame;
    }
    // Reads until the client closes the connection, ignoring what comes;
    // false when the read times out or fails instead.
    bool expectEnd() {
      uint8_t buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR) return false;
      }
    }
    bool send(FrameType type, const std::vector<uint8_t>& body = {}) {
      return sendFrame(fd_, type, body.data(), body.size());
    }
    bool sendText(FrameType type, const std::string& text) {
      return send(type, std::vector<uint8_t>(text.begin(), text.end()));
    }
    bool sendProperties(const std::vector<PropertyEntry>& entries) {
      std::vector<uint8_t> body;
      return encodeProperties(entries, &body) && send(FrameType::kProperties, body);
    }
    bool sendRaw(const std::vector<uint8_t>& bytes) { return sendAll(fd_, bytes.data(), bytes.size()); }
    void fail(const std::string& what) { owner_->fail(what); }

   private:
    int fd_;
    ScriptedEndpoint* owner_;
  };
  using Script = std::function<void(Peer&)>;

  // Listens at path and serves `connections` connections one after the
  // other, each with the script.
  ScriptedEndpoint(const std::string& path, Script script, int connections = 1)
      : path_(path), script_(std::move(script)) {
    std::string error;
    listener_ = listenEndpoint(path, &error);
    if (listener_ < 0) {
      fail(error);
      return;
    }
    timeval limit{10, 0};  // accept gives up too
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this, connections] { serve(connections); });
  }
  ~ScriptedEndpoint() { join(); }
  ScriptedEndpoint(const ScriptedEndpoint&) = delete;
  ScriptedEndpoint& operator=(const ScriptedEndpoint&) = delete;

  // Waits for the scripts to finish.
  void join() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> held(mutex_);
    return failures_;
  }
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> held(mutex_);
    failures_.push_back(what);
  }

 private:
  void serve(int connections) {
    for (int i = 0; i < connections; ++i) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        fail("accept failed");
        return;
      }
      timeval limit{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (!peerIsCurrentUser(fd, true)) fail("peer of another user");
      Peer peer(fd, this);
      script_(peer);
      ::close(fd);
    }
  }

  std::string path_;
  Script script_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

}  // namespace modhaul

#endif  // MODHAUL_PLATFORM_ENDPOINT_TESTING_ENDPOINT_TEST_SERVER_H_
