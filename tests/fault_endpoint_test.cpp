// A rogue device endpoint played by the test: it answers what a handheld
// should not. The desktop must refuse announced sizes it cannot hold
// without allocating them, give up on replies that never end, drop
// oversized frames, and end on SIGINT with the terminal as it was when a
// handheld falls silent during the handshake or the password prompt.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/modhaul.h"
#include "base/protocol.h"
#include "base/wire.h"
#include "files/testing/module_builder.h"
#include "platform/endpoint/testing/scripted_endpoint.h"
#include "platform/frame.h"
#include "tests/support/handheld_launcher.h"
#include "tests/support/process.h"

namespace modhaul::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr int32_t kRoguePin = 0x2B000001;

// A loader reply's 4-byte header message: code, 0, little-endian payload
// size.
Bytes packetHeader(uint8_t code, size_t payloadSize) {
  Bytes out{code, 0, 0, 0};
  writeLE16(out.data() + 2, static_cast<uint16_t>(payloadSize));
  return out;
}

Bytes be32(uint32_t v) {
  Bytes out(4);
  writeBE32(out.data(), v);
  return out;
}

using Peer = ScriptedEndpoint::Peer;

// How the rogue endpoint answers the channel's opening and each request.
struct RogueScript {
  enum class Opening { kOpen, kSilent, kChallenge };
  Opening opening = Opening::kOpen;
  // Called with each request packet; writes whatever it likes. The
  // handshake is answered 'e' and the disconnect 'd' before the script sees
  // anything.
  std::function<void(Peer&, const LoaderRequest&)> onRequest;
  // Set: writes these bytes as they are instead of answering the handshake.
  std::optional<Bytes> handshakeAnswer;
  // Set: writes these bytes as they are instead of answering Q.
  std::optional<Bytes> queryAnswer;
};

// A scripted handheld at rogue.sock that serves connections until it is
// destroyed, without time-outs: it may fall silent for as long as the test
// wants.
class RogueEndpoint {
 public:
  RogueEndpoint(const std::string& directory, RogueScript script)
      : script_(std::move(script)),
        endpoint_(directory + "/rogue.sock", handheld(),
                  {.connections = kServeUntilStopped, .timeoutMs = 0}) {
    EXPECT_TRUE(endpoint_.ok()) << endpoint_.failures().front();
  }

  // Requests with this code seen so far.
  int count(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (uint8_t c : codes_) n += c == code;
    return n;
  }
  // Waits (at most 30 s) until a request with `code`, or an O when code is
  // 'O', has arrived.
  bool waitFor(uint8_t code) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      for (uint8_t c : codes_) {
        if (c == code) return true;
      }
      return false;
    });
  }

  static void reply(Peer& peer, uint8_t code, const Bytes& payload = {}) {
    peer.sendPacket(code, payload.data(), payload.size());
  }

 private:
  void record(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
    changed_.notify_all();
  }

  ScriptedEndpoint::Script handheld() {
    HandheldScript handheld;
    handheld.properties = {{"ZKPIN", std::to_string(kRoguePin)}};
    if (script_.queryAnswer) {
      handheld.onQuery = [this](Peer& peer) { peer.sendRaw(*script_.queryAnswer); };
    }
    handheld.onOpen = [this](Peer& peer, const std::string&) {
      record('O');
      if (script_.opening == RogueScript::Opening::kOpen) {
        openChannel(peer);
      } else if (script_.opening == RogueScript::Opening::kChallenge) {
        Challenge challenge;
        challenge.maxAttempts = 10;
        challenge.attemptsLeft = 10;
        peer.sendChallenge(challenge);
      }
    };
    handheld.onRequest = [this](Peer& peer, const LoaderRequest& request) { handle(peer, request); };
    return handheldScript(std::move(handheld));
  }

  void handle(Peer& peer, const LoaderRequest& request) {
    record(request.code);
    if (request.code == 100 && script_.handshakeAnswer) {
      peer.sendRaw(*script_.handshakeAnswer);
    } else if (request.code == 100) {
      reply(peer, 'e');
    } else if (request.code == 141) {
      reply(peer, 'd');
    } else if (script_.onRequest) {
      script_.onRequest(peer, request);
    }
  }

  const RogueScript script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> codes_;
  ScriptedEndpoint endpoint_;  // last: its thread uses the members above
};

const char* noPassword(int32_t, int32_t) { return nullptr; }

// The library of this process finds the rogue endpoint in a sandbox.
class RogueHandheld : public ::testing::Test {
 protected:
  void SetUp() override {
    // An endpoint (as a handheld would) creates the directory.
    ASSERT_EQ(::mkdir(sandbox_.endpointDirectory().c_str(), 0700), 0);
  }
  void TearDown() override {
    loaderDisconnect(0);
    rogue_.reset();
  }
  void start(RogueScript script) {
    rogue_ = std::make_unique<RogueEndpoint>(sandbox_.endpointDirectory(), std::move(script));
  }
  LoaderStatus connect() { return loaderConnect(0, kRoguePin, 115200, noPassword); }

  EndpointSandbox sandbox_;
  ScopedRuntimeDirectory runtimeDirectory_{sandbox_.root()};
  std::unique_ptr<RogueEndpoint> rogue_;
};

// ---- Announced sizes and endless replies ---------------------------------

// Answers every request that opens a download with 'd' and `size`, and a
// sibling list with the one handle 1.
RogueScript announcing(uint32_t size) {
  RogueScript script;
  script.onRequest = [size](Peer& peer, const LoaderRequest& r) {
    if (r.code == 127) return RogueEndpoint::reply(peer, 'd', Bytes{0, 1});
    Bytes payload = be32(size);
    if (r.code == 135) payload.resize(12, 0);  // the screen's size and geometry
    RogueEndpoint::reply(peer, 'd', payload);
  };
  return script;
}

TEST_F(RogueHandheld, AnnouncedSizesBeyondTheLimitsAreRefusedBeforeAnyDownload) {
  for (uint32_t size : {0xFFFFFFFFu, 0x80000000u, 64u * 1024 * 1024}) {
    SCOPED_TRACE(size);
    start(announcing(size));
    ASSERT_EQ(connect(), LOADER_OK);
    const std::string target = sandbox_.file("saved.cod");
    EXPECT_EQ(loaderSaveModule(1, target.c_str(), nullptr), LOADER_OUT_OF_MEMORY);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    CodeModuleGroup* group = nullptr;
    EXPECT_EQ(loaderGetModuleGroup(1, &group), LOADER_OUT_OF_MEMORY);
    EXPECT_EQ(group, nullptr);
    unsigned char buffer[1024];
    ScreenInfo screen{};
    EXPECT_EQ(loaderScreenDump("primary", &screen, buffer, sizeof buffer, nullptr), LOADER_BUFFER_TOO_SMALL);
    uint32_t nvSize = 0;
    EXPECT_EQ(loaderNvStoreDump(&nvSize, buffer, sizeof buffer, nullptr), LOADER_BUFFER_TOO_SMALL);
    EXPECT_EQ(nvSize, size);
    // Nothing was asked for after the announcements.
    EXPECT_EQ(rogue_->count(104), 0);
    EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
    rogue_.reset();
  }
}

TEST_F(RogueHandheld, RepliesThatNeverEndAreGivenUp) {
  struct Case {
    const char* name;
    uint8_t answer;  // to every 104 and control packet
  };
  // (Code 0 forever is bounded by time, minutes: see the unit tests.)
  for (const Case& c : {Case{"empty 'n' forever", 'n'}, Case{"'k' forever", 'k'}}) {
    SCOPED_TRACE(c.name);
    RogueScript script = announcing(100);
    const auto opening = script.onRequest;
    script.onRequest = [opening, answer = c.answer](Peer& peer, const LoaderRequest& r) {
      if (r.code == 104 || r.code == 0) return RogueEndpoint::reply(peer, answer);
      opening(peer, r);
    };
    start(std::move(script));
    ASSERT_EQ(connect(), LOADER_OK);
    const std::string target = sandbox_.file("saved.cod");
    EXPECT_EQ(loaderSaveModule(1, target.c_str(), nullptr), LOADER_TIMEOUT);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    // A bounded number of requests: about a thousand packets that bring
    // nothing, not one per packet forever.
    const int asked = rogue_->count(104) + rogue_->count(0);
    EXPECT_GE(asked, 100);
    EXPECT_LE(asked, 1100);
    EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
    rogue_.reset();
  }
}

// Code 0 asks the desktop to poll again: a slow handheld may answer it far
// more often than the bound on packets that bring nothing.
TEST_F(RogueHandheld, CodeZeroIsPolledUntilTheDataComes) {
  constexpr int kRepeats = 3000;
  RogueScript script = announcing(100);
  const auto opening = script.onRequest;
  auto polls = std::make_shared<int>(0);
  script.onRequest = [opening, polls](Peer& peer, const LoaderRequest& r) {
    if (r.code != 104) return opening(peer, r);
    if (++*polls <= kRepeats) return RogueEndpoint::reply(peer, 0);
    RogueEndpoint::reply(peer, 'd', Bytes(100, 7));
  };
  start(std::move(script));
  ASSERT_EQ(connect(), LOADER_OK);
  const std::string target = sandbox_.file("saved.cod");
  EXPECT_EQ(loaderSaveModule(1, target.c_str(), nullptr), LOADER_OK);
  EXPECT_EQ(rogue_->count(104), kRepeats + 1);
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
}

TEST_F(RogueHandheld, ListOfEndlessEmptyPacketsIsGivenUp) {
  RogueScript script;
  script.onRequest = [](Peer& peer, const LoaderRequest& r) {
    if (r.code != 109) return;
    // 'n' without values until the desktop stops reading (or far beyond
    // any limit it should have).
    for (int i = 0; i < 100000; ++i) {
      if (!peer.sendPacket('n')) return;
    }
  };
  start(std::move(script));
  ASSERT_EQ(connect(), LOADER_OK);
  uint16_t handles[16];
  int32_t count = -1;
  EXPECT_EQ(loaderGetModuleHandles(handles, 16, &count), LOADER_TIMEOUT);
  EXPECT_EQ(count, -1);
  loaderDisconnect(0);
}

// ---- An unexpected code and the last packet in one write -------------------

// The handheld answers the first 104 of a download with an unexpected code
// and, in the same socket write, the last packet 'd' with all the data. The
// desktop refuses the code with the control packet and must then read the
// 'd' that is already queued: dropping queued messages there would wait
// for ever.
TEST_F(RogueHandheld, UnexpectedCodeAndLastPacketInOneWriteCompleteEveryDownload) {
  CodeModuleGroup* made = nullptr;
  ASSERT_EQ(loaderCreateModuleGroup("grp", 0, &made), LOADER_OK);
  made->addModule("app");
  int32_t groupSize = 0;
  const unsigned char* image = made->serialize(&groupSize);
  const Bytes groupImage(image, image + groupSize);
  made->destroy();

  struct Case {
    const char* name;
    uint8_t opening;  // the request that opens the download
    Bytes answer;     // its 'd' payload
    Bytes data;       // what the download brings
    std::function<LoaderStatus(const Bytes& data, const std::string& file)> run;
  };
  Bytes screen = be32(32);
  for (uint16_t v : {1, 4, 4, 16}) screen.insert(screen.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  const Case cases[] = {
      {"module save", 126, be32(300), Bytes(300, 0x5A),
       [](const Bytes& data, const std::string& file) {
         const LoaderStatus status = loaderSaveModule(1, file.c_str(), [](int32_t, int32_t) { return 1; });
         if (status == LOADER_OK) {
           EXPECT_EQ(readFileBytes(file + ".cod"), data);
         }
         return status;
       }},
      {"group", 132, be32(static_cast<uint32_t>(groupImage.size())), groupImage,
       [](const Bytes&, const std::string&) {
         CodeModuleGroup* group = nullptr;
         const LoaderStatus status = loaderGetModuleGroup(1, &group);
         if (status == LOADER_OK) {
           EXPECT_STREQ(group->getModule(0), "app");
           group->destroy();
         }
         return status;
       }},
      {"screen", 135, screen, Bytes(32, 0x33),
       [](const Bytes& data, const std::string&) {
         ScreenInfo info{};
         unsigned char buffer[64] = {};
         const LoaderStatus status = loaderScreenDump("primary", &info, buffer, sizeof buffer, nullptr);
         if (status == LOADER_OK) {
           EXPECT_EQ(Bytes(buffer, buffer + 32), data);
         }
         return status;
       }},
      {"NV store", 146, be32(64), Bytes(64, 0x44),
       [](const Bytes& data, const std::string&) {
         uint32_t size = 0;
         unsigned char buffer[128] = {};
         const LoaderStatus status = loaderNvStoreDump(&size, buffer, sizeof buffer, nullptr);
         if (status == LOADER_OK) {
           EXPECT_EQ(Bytes(buffer, buffer + size), data);
         }
         return status;
       }},
      {"VM dump", 147, be32(0), Bytes(80, 0x55),
       [](const Bytes& data, const std::string& file) {
         const LoaderStatus status = loaderJavaDump(file.c_str());
         if (status == LOADER_OK) {
           EXPECT_EQ(readFileBytes(file), data);
         }
         return status;
       }},
  };
  // Whether the 'd' is already queued when the control packet goes out
  // depends on the reader thread's timing: each download runs a few times.
  constexpr int kRounds = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      RogueScript script;
      script.onRequest = [&c](Peer& peer, const LoaderRequest& r) {
        if (r.code == 127) return RogueEndpoint::reply(peer, 'd', Bytes{0, 1});
        if (r.code == c.opening) return RogueEndpoint::reply(peer, 'd', c.answer);
        if (r.code != 104) return;  // the control packet gets no answer
        // The unexpected code's header, then the last packet's header and its
        // data: three channel messages in one write.
        Bytes both;
        const Bytes unexpected = packetHeader('k', 0);
        const Bytes last = packetHeader('d', c.data.size());
        encodeFrame(FrameType::kData, unexpected.data(), unexpected.size(), &both);
        encodeFrame(FrameType::kData, last.data(), last.size(), &both);
        encodeFrame(FrameType::kData, c.data.data(), c.data.size(), &both);
        peer.sendRaw(both);
      };
      start(std::move(script));
      ASSERT_EQ(connect(), LOADER_OK);
      const std::string file = sandbox_.file(std::string("out-") + std::to_string(c.opening));
      auto done = std::async(std::launch::async, [&] { return c.run(c.data, file); });
      if (done.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the download waits for a packet that was dropped";
        rogue_.reset();  // ends the channel, so that the call returns
      }
      EXPECT_EQ(done.get(), LOADER_OK);
      if (rogue_) {
        EXPECT_EQ(rogue_->count(104), 1);  // no second request: the 'd' was read
        // The refusal of the unexpected code (it may reach the endpoint
        // after the download has ended).
        EXPECT_TRUE(rogue_->waitFor(0));
        EXPECT_EQ(rogue_->count(0), 1);
      }
      loaderDisconnect(0);
      rogue_.reset();
      if (::testing::Test::HasFailure()) break;  // one hang is enough
    }
  }
}

// ---- Frames larger than allowed -------------------------------------------

TEST_F(RogueHandheld, OversizedFramesEndTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;  // sent in answer to the handshake request
  };
  Bytes tooLong(5);
  writeLE32(tooLong.data(), kMaxFrameLength + 1);
  tooLong[4] = 'D';
  Bytes hugeLength(5);
  writeLE32(hugeLength.data(), 0xFFFFFFFFu);
  hugeLength[4] = 'D';
  // A well-formed frame whose message is far larger than the header the
  // link reads.
  Bytes bigMessage;
  const Bytes body(kMaxChannelMessage, 'e');
  encodeFrame(FrameType::kData, body.data(), body.size(), &bigMessage);
  for (const Case& c : {Case{"length above the limit", tooLong}, Case{"length 4 GiB", hugeLength},
                        Case{"message of 64 KiB", bigMessage}}) {
    SCOPED_TRACE(c.name);
    RogueScript script;
    script.handshakeAnswer = c.bytes;
    start(std::move(script));
    EXPECT_EQ(connect(), LOADER_HANDSHAKE_FAILED);
    rogue_.reset();

    // A malformed frame in answer to the property query: that endpoint is
    // no handheld to choose. (A data frame there would only be ignored.)
    if (c.bytes.size() > kFrameHeaderSize) continue;
    RogueScript query;
    query.queryAnswer = c.bytes;
    start(std::move(query));
    EXPECT_EQ(connect(), LOADER_UNABLE_TO_OPEN_PORT);
    EXPECT_EQ(rogue_->count('O'), 0);
    rogue_.reset();
  }
}

// ---- Frames out of place ---------------------------------------------------

int g_passwordRequests = 0;
const char* countingPassword(int32_t, int32_t) {
  ++g_passwordRequests;
  return "secret";
}

TEST_F(RogueHandheld, FramesOutOfPlaceInAnOpenChannel) {
  struct Case {
    const char* name;
    FrameType type;
    Bytes body;
    LoaderStatus expected;  // of the request they come before the reply of
  };
  Bytes challenge(kChallengeBodySize);
  encodeChallenge(Challenge{}, challenge.data());
  Bytes properties;
  encodeProperties({{"ZKPIN", "1"}}, &properties);
  for (const Case& c : {Case{"channel opened again", FrameType::kOpened, {}, LOADER_TIMEOUT},
                        Case{"password asked in the open channel", FrameType::kChallenge, challenge, LOADER_TIMEOUT},
                        Case{"a client's frame", FrameType::kAnswer, Bytes(kAnswerBodySize), LOADER_TIMEOUT},
                        Case{"properties nobody asked for", FrameType::kProperties, properties, LOADER_OK},
                        Case{"finish nobody asked for", FrameType::kFinished, {}, LOADER_OK}}) {
    SCOPED_TRACE(c.name);
    RogueScript script;
    script.onRequest = [&c](Peer& peer, const LoaderRequest& r) {
      if (r.code != 113) return;
      peer.send(c.type, c.body);
      RogueEndpoint::reply(peer, 'd', Bytes(36, 1));
    };
    start(std::move(script));
    g_passwordRequests = 0;
    ASSERT_EQ(loaderConnect(0, kRoguePin, 115200, countingPassword), LOADER_OK);
    DeviceInfo info{};
    EXPECT_EQ(loaderGetDeviceInfo(&info), c.expected);
    EXPECT_EQ(g_passwordRequests, 0);
    EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
    rogue_.reset();
  }
}

// ---- An event log longer than its 16-bit indexes reach ----------------------

// Entries are asked for by a 16-bit index: a handheld that announces more
// than 65536 entries (up to 2^31 - 1) is read only as far as an index
// reaches, not asked for billions of entries, each index again and again.
TEST_F(RogueHandheld, EventLogReadsNoMoreEntriesThanItsIndexesReach) {
  struct Case {
    uint32_t announced;
    int asked;  // requests 116 the tool makes
  };
  for (const Case& c : {Case{3, 3}, Case{65536, 65536}, Case{65537, 65536}, Case{0x7FFFFFFF, 65536}}) {
    SCOPED_TRACE(c.announced);
    RogueScript script;
    script.onRequest = [announced = c.announced](Peer& peer, const LoaderRequest& r) {
      if (r.code == 115) return RogueEndpoint::reply(peer, 'd', be32(announced));
      if (r.code != 116 || r.payload.size() != 2) return RogueEndpoint::reply(peer, 'd');
      const std::string text = "entry " + std::to_string(readBE16(r.payload.data()));
      Bytes payload{0, static_cast<uint8_t>(text.size())};
      payload.insert(payload.end(), text.begin(), text.end());
      RogueEndpoint::reply(peer, 'd', payload);
    };
    start(std::move(script));
    Process tool(MODHAUL_TOOL, {"eventlog"}, sandbox_.environment());
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.wait(240000)) << "the tool still asks for entries";
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    EXPECT_EQ(rogue_->count(116), c.asked);
    const std::string out = tool.out();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.asked);
    rogue_.reset();
  }
}

// eventlog --follow reads the whole log at every poll: the same bound holds
// there, so that a poll ends and the next one comes.
TEST_F(RogueHandheld, FollowedEventLogPollsNoMoreEntriesThanItsIndexesReach) {
  RogueScript script;
  script.onRequest = [](Peer& peer, const LoaderRequest& r) {
    if (r.code == 115) return RogueEndpoint::reply(peer, 'd', be32(0x7FFFFFFF));
    if (r.code != 116) return RogueEndpoint::reply(peer, 'd');
    RogueEndpoint::reply(peer, 'd', Bytes{0, 5, 'e', 'n', 't', 'r', 'y'});
  };
  start(std::move(script));
  Process tool(MODHAUL_TOOL, {"eventlog", "--follow"}, sandbox_.environment());
  ASSERT_TRUE(tool.started());
  // The second poll begins once the first has read what it can reach.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (rogue_->count(115) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(rogue_->count(115), 2) << "the first poll never ended";
  EXPECT_GE(rogue_->count(116), 65536);
  EXPECT_LE(rogue_->count(116), 2 * 65536);
  tool.kill(SIGINT);
  EXPECT_TRUE(tool.wait(60000));
}

// ---- A handheld that falls silent, the tool on a terminal ------------------

// Runs the tool on a new pseudo-terminal; the test holds its master side.
class ToolOnTerminal {
 public:
  ToolOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{MODHAUL_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ~ToolOnTerminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0 && master_ >= 0; }
  bool settings(termios* t) const { return tcgetattr(master_, t) == 0; }
  // Reads the terminal's output until `text` shows up (at most 30 s).
  bool waitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(200)) return false;
    }
    return true;
  }
  // Waits (at most 30 s) for the tool to end, draining its output.
  bool waitForEnd(int* status) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, status, WNOHANG) == pid_) {
        ended_ = true;
        return true;
      }
      readSome(50);
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buffer[1024];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string output_;
};

bool sameTerminalModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

// With a reply time-out, a request the handheld leaves unanswered fails
// with 5 instead of waiting for ever, and the channel is closed, so that a
// late reply is never taken for the answer to a later request.
TEST_F(RogueHandheld, ReplyTimeoutEndsARequestTheHandheldLeavesUnanswered) {
  RogueScript script;
  script.onRequest = [](Peer&, const LoaderRequest&) {};  // answers only the handshake
  start(std::move(script));

  EXPECT_EQ(loaderSetReplyTimeout(-1), LOADER_INVALID_PARAMETER);
  ASSERT_EQ(loaderSetReplyTimeout(200), LOADER_OK);
  ASSERT_EQ(connect(), LOADER_OK);
  int32_t count = 0;
  EXPECT_EQ(loaderGetEventLogSize(&count), LOADER_TIMEOUT);
  ASSERT_TRUE(rogue_->waitFor(kCmdGetEventLogSize));
  EXPECT_NE(loaderGetEventLogSize(&count), LOADER_OK) << "the channel stays closed";
  EXPECT_EQ(rogue_->count(kCmdGetEventLogSize), 1);
  loaderDisconnect(0);
  ASSERT_EQ(loaderSetReplyTimeout(0), LOADER_OK);

  // The tool: the same through --timeout, alone and for every handheld.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--timeout=1", "eventlog"},
                                               std::vector<std::string>{"--all", "--timeout=1", "eventlog"}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = runProcess(MODHAUL_TOOL, args, sandbox_.environment());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, LOADER_TIMEOUT) << r.err;
    EXPECT_NE(r.err.find("Error: timeout waiting for response from device"), std::string::npos) << r.err;
  }
}

TEST_F(RogueHandheld, ToolEndsOnInterruptWhenTheHandheldFallsSilent) {
  struct Case {
    const char* name;
    RogueScript::Opening opening;
    uint8_t awaited;           // what the endpoint sees before it falls silent
    const char* shownOnTerminal;
  };
  for (const Case& c : {Case{"no answer to the handshake", RogueScript::Opening::kOpen, 100, "Connecting"},
                        Case{"channel never opened", RogueScript::Opening::kSilent, 'O', "Connecting"},
                        Case{"password asked, never typed", RogueScript::Opening::kChallenge, 'O', "password"}}) {
    SCOPED_TRACE(c.name);
    RogueScript script;
    script.opening = c.opening;
    if (c.awaited == 100) script.handshakeAnswer = Bytes{};  // says nothing
    start(std::move(script));

    ToolOnTerminal tool({"deviceinfo"}, sandbox_.environment());
    ASSERT_TRUE(tool.started());
    termios before{};
    ASSERT_TRUE(tool.settings(&before));
    ASSERT_TRUE(rogue_->waitFor(c.awaited));
    ASSERT_TRUE(tool.waitForOutput(c.shownOnTerminal)) << tool.output();

    ASSERT_EQ(::kill(tool.pid(), SIGINT), 0);
    int status = 0;
    ASSERT_TRUE(tool.waitForEnd(&status)) << "the tool did not end on SIGINT";
    EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGINT : WEXITSTATUS(status) != 0);
    termios after{};
    ASSERT_TRUE(tool.settings(&after));
    EXPECT_TRUE(sameTerminalModes(before, after)) << "echo and line mode not restored";
    EXPECT_TRUE(after.c_lflag & ECHO);
    rogue_.reset();
  }
}

}  // namespace
}  // namespace modhaul::testing
