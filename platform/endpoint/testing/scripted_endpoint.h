// Test support (tests and benchmarks, never the library): the one scripted
// device endpoint. It listens at a socket path (or serves one end of a
// socket pair) and runs a script over each connection on a thread of its
// own, speaking the endpoint protocol's frames; on top of it, a scripted
// handheld that serves the loader's requests with hooks for what a test
// wants different.
//
//   TestEndpointDirectory dir;            // sets XDG_RUNTIME_DIR, makes D 0700
//   ScriptedEndpoint endpoint(dir.path() + "/a.sock", [](ScriptedEndpoint::Peer& peer) {
//     peer.expect(FrameType::kQuery);
//     peer.sendProperties({{"ZKPIN", "42"}});
//   });
//   endpoint.join();                      // the script ran to its end
//   EXPECT_TRUE(endpoint.failures().empty());
//
//   HandheldScript handheld;              // agrees to every request
//   handheld.onRequest = [](ScriptedEndpoint::Peer& peer, const LoaderRequest& r) { ... };
//   ScriptedEndpoint served(path, handheldScript(handheld), {.connections = kServeUntilStopped});
//
// Threads: the scripts run on the endpoint's thread, one connection after
// the other; a Peer belongs to that thread. join() and stop() are for the
// thread that made the endpoint; failures() and fail() may be called from
// any thread.
#ifndef MODHAUL_PLATFORM_ENDPOINT_TESTING_SCRIPTED_ENDPOINT_H_
#define MODHAUL_PLATFORM_ENDPOINT_TESTING_SCRIPTED_ENDPOINT_H_

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "platform/frame.h"

namespace modhaul::testing {

// A private endpoint directory: a new temporary XDG_RUNTIME_DIR for this
// process with D (its modhaul/ folder, mode 0700) in it. The destructor
// removes both and puts the old XDG_RUNTIME_DIR back.
class TestEndpointDirectory {
 public:
  TestEndpointDirectory();
  TestEndpointDirectory(const TestEndpointDirectory&) = delete;
  TestEndpointDirectory& operator=(const TestEndpointDirectory&) = delete;

  const std::string& root() const { return root_.path(); }  // the XDG_RUNTIME_DIR
  const std::string& path() const { return path_; }         // D

 private:
  TempDir root_{"/tmp"};
  ScopedRuntimeDirectory runtime_{root_.path()};
  std::string path_;
};

// A socket at path that listens with room for one queued connection and
// never accepts, as a stopped endpoint does, its queue filled by one
// connection (closed again: the queue keeps it). -1 on failure.
int frozenEndpoint(const std::string& path);

// ScriptedEndpointOptions::connections for an endpoint that serves
// connections until it is stopped.
inline constexpr int kServeUntilStopped = 0;

struct ScriptedEndpointOptions {
  // Connections served one after the other, each with the script; after the
  // last the endpoint stops listening. kServeUntilStopped: until stop().
  int connections = 1;
  // How long an accept or a read on the endpoint side waits before it gives
  // up (the script then sees the end of the stream), so that a script
  // waiting for what never comes ends instead of hanging the test. 0 waits
  // for ever (benchmarks; scripts that must outwait the client).
  int timeoutMs = 10000;
};

class ScriptedEndpoint {
 public:
  // The endpoint's side of one connection.
  class Peer {
   public:
    Peer(int fd, ScriptedEndpoint* owner) : fd_(fd), owner_(owner) {}
    int fd() const { return fd_; }

    // The next frame; false at the end of the stream, on a time-out, or on
    // a malformed frame.
    bool receive(Frame* frame);
    // The next frame, which must be of the given type (else fail() and an
    // empty frame of that type).
    Frame expect(FrameType type);
    // Reads until the client closes the connection, ignoring what comes;
    // false when the read times out or fails instead.
    bool expectEnd();

    // Each writes whole frames; false when the client is gone.
    bool send(FrameType type, const std::vector<uint8_t>& body = {});
    bool sendText(FrameType type, const std::string& text);
    bool sendProperties(const std::vector<PropertyEntry>& entries);
    bool sendChallenge(const Challenge& challenge);
    // One loader reply as its two channel messages, a 4-byte header (code,
    // 0, little-endian payload size) and the payload when there is one, in
    // one write.
    bool sendPacket(uint8_t code, const uint8_t* payload = nullptr, size_t size = 0);
    // Bytes as they are, frames or not.
    bool sendRaw(const std::vector<uint8_t>& bytes);

    void fail(const std::string& what) { owner_->fail(what); }

   private:
    int fd_;
    ScriptedEndpoint* owner_;
  };
  using Script = std::function<void(Peer&)>;

  // Listens at path (a stale socket file there is replaced) and serves
  // connections with the script. A path that cannot be listened at is a
  // failure, and ok() is false.
  ScriptedEndpoint(const std::string& path, Script script, ScriptedEndpointOptions options = {});
  // Serves one connection over a socket pair instead: the near end,
  // client(), is the caller's (for baselines that bypass the component).
  // options.connections is not used.
  explicit ScriptedEndpoint(Script script, ScriptedEndpointOptions options = {});
  // stop().
  ~ScriptedEndpoint();
  ScriptedEndpoint(const ScriptedEndpoint&) = delete;
  ScriptedEndpoint& operator=(const ScriptedEndpoint&) = delete;

  // Whether the endpoint listens (or the socket pair was made).
  bool ok() const { return ok_; }
  // The near end of the socket pair; -1 for an endpoint at a path.
  int client() const { return client_; }

  // Waits until the scripts of all `connections` connections have run; for
  // an endpoint that serves until stopped, stop().
  void join();
  // Ends at once: the listener and the connection being served are shut
  // down (the script sees the end of the stream), and the thread is
  // joined. Safe to call more than once.
  void stop();

  // What the scripts reported with fail(), in order.
  std::vector<std::string> failures();
  void fail(const std::string& what);

 private:
  void serve(int connections);
  void converse(int fd);
  void closeDescriptors();

  Script script_;
  ScriptedEndpointOptions options_;
  int listener_ = -1;
  int client_ = -1;  // socket pair only
  bool ok_ = false;
  std::thread thread_;
  std::mutex mutex_;     // the members below
  bool stopping_ = false;
  int connection_ = -1;  // the descriptor being served, for stop()
  std::vector<std::string> failures_;
};

// ---- A scripted handheld ----------------------------------------------------

// One loader request as the endpoint took it from the channel: the code and
// subcode of its 4-byte header, and the payload message the header announced
// (empty when it announced none).
struct LoaderRequest {
  uint8_t code = 0;
  uint8_t subcode = 0;
  std::vector<uint8_t> payload;
};

// How a scripted handheld serves a connection. Unset hooks behave like a
// handheld without a password that agrees to everything.
struct HandheldScript {
  // The answer to Q.
  std::vector<PropertyEntry> properties = {{"ZKPIN", "1"}};
  // Not empty: O is answered with up to three password challenges (maximum
  // 3, attempts left 3, 2, 1); a right answer opens the channel, X gets N
  // "password refused", a third wrong answer N "device erased".
  std::string password;
  // Sees every frame the handheld receives, before it is acted on.
  std::function<void(const Frame&)> onFrame;
  // Answers Q instead of the properties.
  std::function<void(ScriptedEndpoint::Peer&)> onQuery;
  // Answers O (with the channel's name) instead of the password and
  // openChannel().
  std::function<void(ScriptedEndpoint::Peer&, const std::string&)> onOpen;
  // Answers each loader request instead of agreeTo().
  std::function<void(ScriptedEndpoint::Peer&, const LoaderRequest&)> onRequest;
};

// Serves one connection until the client ends it: Q gets the properties, O
// opens the channel, each loader request (a header message and the payload
// message it announces) is answered, C gets Z, F gets f; other frames are
// ignored. A header that is not 4 bytes long is a failure and ends the
// connection.
void serveHandheld(ScriptedEndpoint::Peer& peer, const HandheldScript& script);
// A Script that serves every connection with serveHandheld(script).
ScriptedEndpoint::Script handheldScript(HandheldScript script);
// Y, then the loader's sync byte (a data message of the one byte 1).
bool openChannel(ScriptedEndpoint::Peer& peer);
// The default answer to a request: 'e' to the handshake, 'd' to anything
// else, without payload.
bool agreeTo(ScriptedEndpoint::Peer& peer, const LoaderRequest& request);

// The password arithmetic worked out apart from the component's, as a check
// on it: the SHA-1 digest of a password, and the answer to a challenge
// (SHA-1 of the nonce followed by that digest).
using Sha1Digest = std::array<uint8_t, 20>;
Sha1Digest passwordDigestOf(const std::string& password);
std::vector<uint8_t> expectedAnswer(const Challenge& challenge, const Sha1Digest& digest);

}  // namespace modhaul::testing

#endif  // MODHAUL_PLATFORM_ENDPOINT_TESTING_SCRIPTED_ENDPOINT_H_
