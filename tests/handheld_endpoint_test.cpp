// The virtual handheld as a real process behind its endpoint, driven by a
// raw frame client: properties, the channel's life, the password challenge,
// malformed input, durability across kill -9, and the connection knobs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <utility>

#include "files/testing/module_builder.h"
#include "handheld/payload.h"
#include "base/sha1.h"
#include "base/wire.h"
#include "tests/support/endpoint_client.h"
#include "tests/support/handheld_launcher.h"

namespace modhaul::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using handheld::be16;
using handheld::be32;

Bytes module(const std::string& name, uint16_t codeSize = 16) {
  ModuleParams params;
  params.name = name;
  params.codeSize = codeSize;
  return buildModule(params);
}

class HandheldProcess : public ::testing::Test {
 protected:
  HandheldOptions options(std::vector<std::string> args = {}) {
    HandheldOptions o;
    o.program = MODHAUL_HANDHELD;
    o.args = std::move(args);
    return o;
  }

  // A connected client with the channel open and the handshake done.
  void ready(EndpointClient& client, Handheld& handheld) {
    ASSERT_TRUE(client.connect(handheld.socketPath()));
    ASSERT_TRUE(client.openChannel());
    ASSERT_TRUE(client.handshake());
  }

  // Sends a module load; stops after `pieces` pieces when given.
  uint8_t load(EndpointClient& client, const Bytes& image, size_t pieces = SIZE_MAX) {
    auto reply = client.request(103, be32(static_cast<uint32_t>(image.size())), 1);
    if (!reply || reply->code != 'd') return reply ? reply->code : 0;
    uint8_t last = 'd';
    for (size_t sent = 0, n = 0; sent < image.size() && n < pieces; ++n) {
      size_t len = std::min<size_t>(2040, image.size() - sent);
      reply = client.request(104, Bytes(image.begin() + static_cast<long>(sent),
                                        image.begin() + static_cast<long>(sent + len)));
      if (!reply) return 0;
      last = reply->code;
      sent += len;
      if (last != 'd') break;
    }
    return last;
  }

  std::vector<uint16_t> handles(EndpointClient& client) {
    std::vector<uint16_t> result;
    EXPECT_TRUE(client.sendPacket(109));
    for (;;) {
      auto packet = client.receivePacket();
      if (!packet) break;
      for (size_t i = 0; i + 1 < packet->payload.size(); i += 2) {
        result.push_back(readBE16(&packet->payload[i]));
      }
      if (packet->code != 'n') break;
    }
    return result;
  }

  Bytes save(EndpointClient& client, uint16_t handle) {
    auto reply = client.request(126, be16(handle));
    if (!reply || reply->code != 'd') return {};
    Bytes data;
    for (;;) {
      auto piece = client.request(104);
      if (!piece) return {};
      data.insert(data.end(), piece->payload.begin(), piece->payload.end());
      if (piece->code != 'n') break;
    }
    return data;
  }

  EndpointSandbox sandbox_;
};

TEST_F(HandheldProcess, AnswersPropertiesAndHoldsOneChannelAtATime) {
  auto o = options();
  o.pin = -2;  // 0xfffffffe
  Handheld handheld(sandbox_, o);
  ASSERT_TRUE(handheld.start()) << handheld.error();
  EXPECT_NE(handheld.socketPath().find("handheld-fffffffe.sock"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(sandbox_.endpointDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(handheld.storePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the store holds the password digest";

  EndpointClient first;
  EndpointClient second;
  ASSERT_TRUE(first.connect(handheld.socketPath()));
  ASSERT_TRUE(second.connect(handheld.socketPath()));
  std::string refusal;
  EXPECT_FALSE(first.openChannel(&refusal, "Other"));
  EXPECT_EQ(refusal, "no such channel");
  ASSERT_TRUE(first.openChannel());
  EXPECT_FALSE(second.openChannel(&refusal));
  EXPECT_EQ(refusal, "channel busy");

  // Properties while the other connection holds the channel.
  const auto properties = second.queryProperties();
  ASSERT_TRUE(properties);
  ASSERT_FALSE(properties->empty());
  EXPECT_EQ((*properties)[0].name, "ZKPIN");
  EXPECT_EQ((*properties)[0].value, "-2");

  // Before the handshake the loader knows nothing else.
  auto reply = first.request(113);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 'q');
  ASSERT_TRUE(first.handshake());
  ASSERT_TRUE(first.send(FrameType::kClose));
  Frame frame;
  ASSERT_TRUE(first.receive(&frame));
  EXPECT_EQ(frame.type, FrameType::kClosed);
  EXPECT_TRUE(second.openChannel());

  EXPECT_TRUE(handheld.stop());
  EXPECT_NE(access(handheld.socketPath().c_str(), F_OK), 0) << "socket left behind";
}

TEST_F(HandheldProcess, MalformedInputClosesOnlyThatConnection) {
  Handheld handheld(sandbox_, options());
  ASSERT_TRUE(handheld.start()) << handheld.error();
  struct Case {
    const char* what;
    bool openFirst;
    Bytes bytes;
  };
  auto frame = [](uint8_t type, Bytes body) {
    Bytes out(5);
    writeLE32(out.data(), static_cast<uint32_t>(body.size() + 1));
    out[4] = type;
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes mismatch = frame('D', {104, 0, 3, 0});
  Bytes shortPayload = frame('D', {1, 2});
  mismatch.insert(mismatch.end(), shortPayload.begin(), shortPayload.end());
  for (const Case& c : {
           Case{"length 0", false, {0, 0, 0, 0, 'Q'}},
           Case{"length too big", false, {0x02, 0x00, 0x01, 0x00, 'D'}},
           Case{"unknown type", false, frame('W', {})},
           Case{"frame meant for clients", false, frame('Y', {})},
           Case{"data before open", false, frame('D', {100, 0, 0, 0})},
           Case{"header of 3 bytes", true, frame('D', {100, 0, 0})},
           Case{"payload size mismatch", true, mismatch},
           Case{"answer without challenge", true, frame('A', Bytes(20, 0))},
       }) {
    EndpointClient client;
    ASSERT_TRUE(client.connect(handheld.socketPath())) << c.what;
    if (c.openFirst) {
      ASSERT_TRUE(client.openChannel()) << c.what;
    }
    ASSERT_TRUE(client.sendRaw(c.bytes)) << c.what;
    EXPECT_TRUE(client.waitForClose()) << c.what;
  }
  // Requests the loader cannot use get a status, not a closed channel.
  EndpointClient client;
  ready(client, handheld);
  struct Request {
    uint8_t code;
    Bytes payload;
    uint8_t expected;
  };
  for (const Request& r : {Request{104, Bytes(2500, 0), 'y'}, Request{110, {}, 'y'},
                           Request{105, be16(999), 'i'}, Request{133, be32(0), 'h'},
                           Request{250, {}, 'q'}}) {
    auto reply = client.request(r.code, r.payload);
    ASSERT_TRUE(reply) << int{r.code};
    EXPECT_EQ(reply->code, r.expected) << int{r.code};
  }
  // A load whose pieces exceed the announced size.
  ASSERT_EQ(client.request(103, be32(100), 1)->code, 'd');
  EXPECT_EQ(client.request(104, Bytes(101, 0))->code, 'y');
  // A group image that is not a group.
  ASSERT_EQ(client.request(133, be32(64))->code, 'd');
  EXPECT_EQ(client.request(104, Bytes(64, 0x42))->code, 'h');
  EXPECT_TRUE(handles(client).empty());
}

TEST_F(HandheldProcess, KillDuringAnUploadKeepsOnlyAcknowledgedModules) {
  Bytes kept = module("kept", 3000);
  Bytes cut = module("cut", 9000);
  {
    Handheld handheld(sandbox_, options());
    ASSERT_TRUE(handheld.start()) << handheld.error();
    EndpointClient client;
    ready(client, handheld);
    ASSERT_EQ(load(client, kept), 'd');
    ASSERT_EQ(load(client, cut, 3), 'd');  // 3 of 5 pieces acknowledged
    handheld.kill();
    EXPECT_EQ(handheld.process()->termSignal(), SIGKILL);
  }
  Handheld again(sandbox_, options());
  ASSERT_TRUE(again.start()) << again.error();  // also replaces the stale socket file
  EndpointClient client;
  ready(client, again);
  auto list = handles(client);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(save(client, list[0]), kept);
}

// Once requests stop, the handheld folds its write-ahead log into the store
// file: what it acknowledged reaches the database file (and with it the
// disk) without waiting for the log to fill or the handheld to close.
TEST_F(HandheldProcess, AnIdleHandheldFoldsItsLogIntoTheStoreFile) {
  Handheld handheld(sandbox_, options());
  ASSERT_TRUE(handheld.start()) << handheld.error();
  EndpointClient client;
  ready(client, handheld);
  struct stat st {};
  ASSERT_EQ(stat(handheld.storePath().c_str(), &st), 0);
  const off_t before = st.st_size;
  const Bytes image = module("big", 60000);
  ASSERT_EQ(load(client, image), 'd');
  const off_t folded = before + static_cast<off_t>(image.size());
  for (int i = 0; i < 1000 && st.st_size < folded; ++i) {  // up to about 10 s
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stat(handheld.storePath().c_str(), &st), 0);
  }
  EXPECT_GE(st.st_size, folded) << "the log was not folded into the store file";
}

TEST_F(HandheldProcess, PasswordChallengeCountsAttemptsAndTheLastOneErases) {
  auto o = options({"--max-attempts", "2"});
  o.password = "secret";
  Handheld handheld(sandbox_, o);
  ASSERT_TRUE(handheld.start()) << handheld.error();

  uint8_t digest[20];
  sha1Digest(reinterpret_cast<const uint8_t*>("secret"), 6, digest, 20);
  auto answer = [&](const Challenge& c, bool right) {
    uint8_t input[36];
    std::memcpy(input, c.nonce, 16);
    std::memcpy(input + 16, digest, 20);
    if (!right) input[20] ^= 1;
    Bytes out(20);
    sha1Digest(input, 36, out.data(), 20);
    return out;
  };
  auto challenge = [](EndpointClient& client, Challenge* c) {
    Frame frame;
    return client.receive(&frame) && frame.type == FrameType::kChallenge &&
           parseChallenge(frame.body.data(), frame.body.size(), c);
  };

  // Right password after a wrong one; giving up gets a refusal.
  {
    EndpointClient client;
    ASSERT_TRUE(client.connect(handheld.socketPath()));
    ASSERT_TRUE(client.send(FrameType::kOpen, "QVX_Modhaul"));
    Challenge c1, c2;
    ASSERT_TRUE(challenge(client, &c1));
    EXPECT_EQ(c1.maxAttempts, 2);
    EXPECT_EQ(c1.attemptsLeft, 2);
    ASSERT_TRUE(client.send(FrameType::kAnswer, answer(c1, false)));
    ASSERT_TRUE(challenge(client, &c2));
    EXPECT_EQ(c2.attemptsLeft, 1);
    EXPECT_NE(std::memcmp(c1.nonce, c2.nonce, 16), 0) << "nonce reused";
    ASSERT_TRUE(client.send(FrameType::kAnswer, answer(c2, true)));
    Frame frame;
    ASSERT_TRUE(client.receive(&frame));
    EXPECT_EQ(frame.type, FrameType::kOpened);
    ASSERT_TRUE(client.receive(&frame));  // sync byte
    ASSERT_TRUE(client.handshake());
    ASSERT_EQ(load(client, module("app")), 'd');
  }
  {
    EndpointClient client;
    ASSERT_TRUE(client.connect(handheld.socketPath()));
    ASSERT_TRUE(client.send(FrameType::kOpen, "QVX_Modhaul"));
    Challenge c;
    ASSERT_TRUE(challenge(client, &c));
    EXPECT_EQ(c.attemptsLeft, 2) << "a right answer restores the attempts";
    ASSERT_TRUE(client.send(FrameType::kGiveUp));
    Frame frame;
    ASSERT_TRUE(client.receive(&frame));
    EXPECT_EQ(frame.type, FrameType::kRefused);
    EXPECT_EQ(std::string(frame.body.begin(), frame.body.end()), "password refused");
  }
  // Two wrong answers: the data is erased and this connection stays shut.
  {
    EndpointClient client;
    ASSERT_TRUE(client.connect(handheld.socketPath()));
    ASSERT_TRUE(client.send(FrameType::kOpen, "QVX_Modhaul"));
    Challenge c;
    ASSERT_TRUE(challenge(client, &c));
    ASSERT_TRUE(client.send(FrameType::kAnswer, answer(c, false)));
    ASSERT_TRUE(challenge(client, &c));
    ASSERT_TRUE(client.send(FrameType::kAnswer, answer(c, false)));
    ASSERT_TRUE(challenge(client, &c));
    EXPECT_EQ(c.attemptsLeft, 0);
    ASSERT_TRUE(client.send(FrameType::kOpen, "QVX_Modhaul"));
    Frame frame;
    ASSERT_TRUE(client.receive(&frame));
    EXPECT_EQ(frame.type, FrameType::kRefused);
    EXPECT_EQ(std::string(frame.body.begin(), frame.body.end()), "device erased");
  }
  EndpointClient client;
  ready(client, handheld);  // no password any more
  EXPECT_TRUE(handles(client).empty());
}

// A password answer that the handheld reads only after its peer has left
// and another desktop has taken the channel counts for nothing and opens
// nothing: the other desktop's session goes on.
TEST_F(HandheldProcess, AnAnswerReadAfterATakeoverLeavesTheNewSessionAlone) {
  auto o = options();
  o.password = "secret";
  Handheld handheld(sandbox_, o);
  ASSERT_TRUE(handheld.start()) << handheld.error();
  uint8_t digest[20];
  sha1Digest(reinterpret_cast<const uint8_t*>("secret"), 6, digest, 20);
  auto challengeAndAnswer = [&](EndpointClient& client, Bytes* answer) {
    Frame frame;
    Challenge c;
    ASSERT_TRUE(client.send(FrameType::kOpen, "QVX_Modhaul"));
    ASSERT_TRUE(client.receive(&frame));
    ASSERT_EQ(frame.type, FrameType::kChallenge);
    ASSERT_TRUE(parseChallenge(frame.body.data(), frame.body.size(), &c));
    uint8_t input[36];
    std::memcpy(input, c.nonce, 16);
    std::memcpy(input + 16, digest, 20);
    answer->assign(20, 0);
    sha1Digest(input, 36, answer->data(), 20);
  };

  EndpointClient late(2000);
  ASSERT_TRUE(late.connect(handheld.socketPath()));
  const int small = 4096;
  ASSERT_EQ(setsockopt(late.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  Bytes lateAnswer;
  challengeAndAnswer(late, &lateAnswer);
  // Property queries whose answers it does not read keep the handheld's
  // thread for it busy writing; then its answer, and it leaves.
  // (One write: as separate writes the small frames would fill the socket.)
  Bytes burst;
  for (int i = 0; i < 20000; ++i) burst.insert(burst.end(), {1, 0, 0, 0, static_cast<uint8_t>(FrameType::kQuery)});
  burst.insert(burst.end(), {21, 0, 0, 0, static_cast<uint8_t>(FrameType::kAnswer)});
  burst.insert(burst.end(), lateAnswer.begin(), lateAnswer.end());
  ASSERT_TRUE(late.sendRaw(burst));
  ASSERT_EQ(shutdown(late.fd(), SHUT_WR), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EndpointClient now;
  ASSERT_TRUE(now.connect(handheld.socketPath()));
  Bytes answer;
  challengeAndAnswer(now, &answer);
  ASSERT_TRUE(now.send(FrameType::kAnswer, answer));
  Frame frame;
  ASSERT_TRUE(now.receive(&frame));
  ASSERT_EQ(frame.type, FrameType::kOpened);
  ASSERT_TRUE(now.receive(&frame));  // sync byte
  ASSERT_TRUE(now.handshake());
  const Bytes image = module("app", 3000);
  auto start = now.request(103, be32(static_cast<uint32_t>(image.size())), 1);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->code, 'd');

  // Now the late answer is read: it must not reset the session above.
  while (late.receive(&frame)) {
  }
  auto piece = now.request(104, Bytes(image.begin(), image.begin() + 2040));
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->code, 'd') << "the upload under way was dropped";
  auto info = now.request(113);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 'd') << "the session lost its handshake";
}

TEST_F(HandheldProcess, KnobsDropConnectionsAndFinishAppliesPendingChanges) {
  Handheld handheld(sandbox_, options({"--drop-after", "3", "--in-use", "app"}));
  ASSERT_TRUE(handheld.start()) << handheld.error();
  EndpointClient client;
  ready(client, handheld);  // request 1
  // Requests 2 and 3: the load start and its first piece, answered; then
  // the connection is dropped.
  ASSERT_EQ(load(client, module("app", 3000), 1), 'd');
  EXPECT_TRUE(client.waitForClose());

  // The staged load died with its connection; a whole one goes in.
  ready(client, handheld);
  EXPECT_TRUE(handles(client).empty());
  client.disconnect();
  ready(client, handheld);
  ASSERT_EQ(load(client, module("app")), 'd');
  client.disconnect();
  ready(client, handheld);
  uint16_t handle = handles(client).at(0);
  auto erase = client.request(123, be16(handle));  // in use: pending
  ASSERT_TRUE(erase);
  EXPECT_EQ(erase->code, 'u');
  client.disconnect();

  EndpointClient finisher;
  ASSERT_TRUE(finisher.connect(handheld.socketPath()));
  ASSERT_TRUE(finisher.send(FrameType::kFinish));
  Frame frame;
  ASSERT_TRUE(finisher.receive(&frame));
  EXPECT_EQ(frame.type, FrameType::kFinished);
  ready(client, handheld);
  EXPECT_TRUE(handles(client).empty());
}

// A session finish from a connection that does not hold the channel, while
// another does, leaves the holder's session alone: its pending changes wait
// for its own finish.
TEST_F(HandheldProcess, FinishWhileAnotherHoldsTheChannelAppliesNothing) {
  Handheld handheld(sandbox_, options({"--in-use", "app"}));
  ASSERT_TRUE(handheld.start()) << handheld.error();
  EndpointClient holder;
  ready(holder, handheld);
  ASSERT_EQ(load(holder, module("app")), 'd');
  const std::vector<uint16_t> before = handles(holder);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(load(holder, module("app", 32)), 'u');  // in use: the replacement waits

  const auto finish = [&](EndpointClient& client) {
    ASSERT_TRUE(client.send(FrameType::kFinish));
    Frame frame;
    ASSERT_TRUE(client.receive(&frame));
    EXPECT_EQ(frame.type, FrameType::kFinished);
  };
  EndpointClient other;
  ASSERT_TRUE(other.connect(handheld.socketPath()));
  std::string refusal;
  EXPECT_FALSE(other.openChannel(&refusal));
  EXPECT_EQ(refusal, "channel busy");
  finish(other);
  EXPECT_EQ(handles(holder), before);

  // The holder's own finish, after closing its channel, applies them.
  ASSERT_TRUE(holder.send(FrameType::kClose));
  Frame closed;
  ASSERT_TRUE(holder.receive(&closed));
  EXPECT_EQ(closed.type, FrameType::kClosed);
  finish(holder);
  holder.disconnect();
  EndpointClient after;
  ready(after, handheld);
  const std::vector<uint16_t> now = handles(after);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, before);  // replaced: a new handle
}

// When no thread can be made for a new connection (a task or memory limit),
// that connection is closed; the handheld and its other connections go on.
TEST_F(HandheldProcess, NoThreadForAConnectionEndsOnlyThatConnection) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's own allocations fail under the limit";
#else
  Handheld handheld(sandbox_, options());
  ASSERT_TRUE(handheld.start()) << handheld.error();
  EndpointClient held;
  ready(held, handheld);
  // Address space for what the handheld holds, but not for another
  // thread's stack.
  const pid_t pid = handheld.process()->pid();
  rlimit saved{};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &saved), 0);
  long pages = 0;
  std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> pages;
  ASSERT_GT(pages, 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);
  EndpointClient refused;
  ASSERT_TRUE(refused.connect(handheld.socketPath()));
  // A connection gets its thread with its first request other than a
  // property query.
  ASSERT_TRUE(refused.send(FrameType::kOpen, std::string("QVX_Modhaul")));
  EXPECT_TRUE(refused.waitForClose());
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &saved, nullptr), 0);

  EXPECT_FALSE(handheld.process()->exited()) << handheld.process()->err();
  EXPECT_TRUE(handles(held).empty());  // the connection it had still works
  held.disconnect();
  EndpointClient later;
  ready(later, handheld);
  EXPECT_NE(handheld.process()->err().find("no thread for it"), std::string::npos) << handheld.process()->err();
#endif
}

int threadsOf(pid_t pid) {
  int count = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

// A listing connects to every handheld and asks only some for their
// properties: connections that send nothing or only property queries cost
// the handheld no thread, and one that goes on to open the channel is
// served as any other.
TEST_F(HandheldProcess, ListingConnectionsCostNoThread) {
  Handheld handheld(sandbox_, options());
  ASSERT_TRUE(handheld.start()) << handheld.error();
  EndpointClient first;
  ready(first, handheld);
  const pid_t pid = handheld.process()->pid();
  const int before = threadsOf(pid);
  std::vector<EndpointClient> idle(40);
  for (EndpointClient& client : idle) ASSERT_TRUE(client.connect(handheld.socketPath()));
  EndpointClient asking;
  ASSERT_TRUE(asking.connect(handheld.socketPath()));
  for (int round = 0; round < 2; ++round) {
    const auto properties = asking.queryProperties();
    ASSERT_TRUE(properties);
    ASSERT_FALSE(properties->empty());
    EXPECT_EQ((*properties)[0].name, "ZKPIN");
  }
  EXPECT_EQ(threadsOf(pid), before);
  for (EndpointClient& client : idle) client.disconnect();

  EXPECT_TRUE(handles(first).empty());  // the session goes on
  first.disconnect();
  ASSERT_TRUE(asking.openChannel());
  ASSERT_TRUE(asking.handshake());
  EXPECT_TRUE(handles(asking).empty());
}

TEST_F(HandheldProcess, SeveralHandheldsSideBySideAndAVanishedPeer) {
  auto a = options();
  a.pin = 0x100;
  a.store = ":memory:";
  auto b = a;
  b.pin = 0x200;
  Handheld first(sandbox_, a);
  Handheld second(sandbox_, b);
  ASSERT_TRUE(first.start()) << first.error();
  ASSERT_TRUE(second.start()) << second.error();
  Handheld clash(sandbox_, a);
  EXPECT_FALSE(clash.start()) << "two handhelds answered at one PIN";

  // A client that asks for a big download and vanishes.
  {
    EndpointClient client;
    ready(client, first);
    ASSERT_TRUE(client.sendPacket(135, be32(1)));
    ASSERT_TRUE(client.sendPacket(104));
  }
  EndpointClient client;
  ready(client, first);
  auto info = client.request(113);
  ASSERT_TRUE(info);
  EXPECT_EQ(readBE32(&info->payload[4]), 0x100u);
  ready(client, second);
  info = client.request(113);
  ASSERT_TRUE(info);
  EXPECT_EQ(readBE32(&info->payload[4]), 0x200u);
}

// Waits until `done` holds (a handheld acting on a change in its endpoint
// folder); false when it still does not after 20 s.
bool eventually(const std::function<bool()>& done) {
  for (int waited = 0; waited < 20000; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Swaps two paths in one step (a directory with a file, say), so that a
// handheld watching one of them never sees it missing.
void swapPaths(const std::string& a, const std::string& b) {
  ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// A running handheld whose socket is removed (its folder cleaned up, or
// gone with the runtime folder at a logout) makes it again: at once, or as
// soon as the folder can be made again. Its modules stay reachable.
TEST_F(HandheldProcess, ASocketRemovedUnderARunningHandheldIsMadeAgain) {
  auto o = options();
  o.pin = 0x300;
  Handheld handheld(sandbox_, o);
  ASSERT_TRUE(handheld.start()) << handheld.error();
  {
    EndpointClient client;
    ready(client, handheld);
    ASSERT_EQ(load(client, module("kept")), 'd');
  }
  const auto served = [&] {
    EndpointClient client;
    ready(client, handheld);
    auto reply = client.request(128, Bytes{'k', 'e', 'p', 't'});
    return reply && reply->code == 'd';
  };

  // The handheld may make the socket again as soon as it is gone: a folder
  // is moved out of the way before it is deleted.
  const std::string moved = sandbox_.file("moved");
  const std::pair<const char*, std::function<void()>> removals[] = {
      {"the socket deleted", [&] { ASSERT_EQ(unlink(handheld.socketPath().c_str()), 0); }},
      {"the folder deleted",
       [&] {
         ASSERT_EQ(rename(sandbox_.endpointDirectory().c_str(), moved.c_str()), 0);
         std::filesystem::remove_all(moved);
       }},
  };
  for (const auto& [what, remove] : removals) {
    SCOPED_TRACE(what);
    remove();
    EXPECT_TRUE(eventually([&] { return exists(handheld.socketPath()); })) << handheld.process()->err();
    EXPECT_TRUE(served());
  }

  // The folder's path taken by a file: the socket comes back once the path
  // is free again.
  const std::string blocker = sandbox_.file("blocker");
  std::ofstream(blocker).close();
  swapPaths(blocker, sandbox_.endpointDirectory());
  EXPECT_TRUE(eventually([&] { return handheld.process()->err().find("cannot be made again") != std::string::npos; }))
      << handheld.process()->err();
  EXPECT_FALSE(exists(handheld.socketPath()));
  ASSERT_EQ(unlink(sandbox_.endpointDirectory().c_str()), 0);
  EXPECT_TRUE(eventually([&] { return exists(handheld.socketPath()); })) << handheld.process()->err();
  EXPECT_TRUE(served());
  EXPECT_TRUE(handheld.stop());
  EXPECT_FALSE(exists(handheld.socketPath())) << "its own socket goes with it";
}

// While its socket could not be made again, another handheld came to serve
// its PIN there: the unreachable one ends (status 1), releasing its store,
// and leaves the other's socket alone.
TEST_F(HandheldProcess, AHandheldWhoseSocketAnotherOneServesNowEnds) {
  auto o = options();
  o.pin = 0x300;
  o.store = ":memory:";
  Handheld old(sandbox_, o);
  ASSERT_TRUE(old.start()) << old.error();
  const std::string blocker = sandbox_.file("blocker");
  std::ofstream(blocker).close();
  swapPaths(blocker, sandbox_.endpointDirectory());
  ASSERT_TRUE(eventually([&] { return old.process()->err().find("cannot be made again") != std::string::npos; }))
      << old.process()->err();

  // The other one starts in a runtime folder of its own; its endpoint
  // folder then takes the blocked path.
  TempDir elsewhere("/tmp");
  Process current(MODHAUL_HANDHELD, {"--pin", "0x300", "--store", ":memory:"},
                  {"XDG_RUNTIME_DIR=" + elsewhere.path()});
  std::string line;
  ASSERT_TRUE(current.readLine(&line, 20000)) << current.err();
  swapPaths(elsewhere.file("modhaul"), sandbox_.endpointDirectory());

  ASSERT_TRUE(old.process()->wait(20000));
  EXPECT_EQ(old.process()->exitCode(), 1);
  EXPECT_NE(old.process()->err().find("another handheld serves PIN 0x00000300 there now: stopping"),
            std::string::npos)
      << old.process()->err();
  EndpointClient client;
  ASSERT_TRUE(client.connect(old.socketPath())) << "the other's socket was removed";
  ASSERT_TRUE(client.openChannel());
  current.kill(SIGTERM);
  EXPECT_TRUE(current.wait(20000));
}

// SIGINT, SIGTERM and a closed terminal's SIGHUP stop the handheld cleanly:
// status 0 and its socket removed. Started with SIGHUP ignored (nohup), it
// goes on ignoring it.
TEST_F(HandheldProcess, StopSignalsEndItCleanlyUnlessHangUpIsIgnored) {
  const std::string socket = sandbox_.endpointDirectory() + "/handheld-00000500.sock";
  struct Case {
    int signal;
    bool ignoringHangUp;
  };
  for (const Case& c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(strsignal(c.signal) + std::string(c.ignoringHangUp ? ", started ignoring SIGHUP" : ""));
    // The shell's trap '' makes the exec'd handheld start with SIGHUP ignored.
    Process handheld("/bin/sh",
                     {"-c", std::string(c.ignoringHangUp ? "trap '' HUP; " : "") + "exec \"$0\" \"$@\"",
                      MODHAUL_HANDHELD, "--pin", "0x500", "--store", ":memory:"},
                     sandbox_.environment());
    std::string line;
    ASSERT_TRUE(handheld.readLine(&line, 20000)) << handheld.err();
    handheld.kill(c.signal);
    if (c.ignoringHangUp) {
      EXPECT_FALSE(handheld.wait(500)) << "ended by an ignored SIGHUP";
      EndpointClient client;
      EXPECT_TRUE(client.connect(socket));
      handheld.kill(SIGTERM);
    }
    ASSERT_TRUE(handheld.wait(20000));
    EXPECT_EQ(handheld.exitCode(), 0) << handheld.err();
    EXPECT_FALSE(exists(socket));
  }
}

// Started by a service manager (a systemd unit of Type=notify), the
// handheld says READY=1 on NOTIFY_SOCKET once its endpoint takes
// connections, and nothing when it cannot start.
TEST_F(HandheldProcess, TellsTheServiceManagerWhenItsEndpointTakesConnections) {
  const std::string blocker = sandbox_.file("not-a-dir");
  std::ofstream(blocker) << "x";
  struct Case {
    const char* what;
    std::string address;  // '@': abstract
    std::string store;
    bool ready;
  };
  const Case cases[] = {
      {"a path", sandbox_.file("notify"), ":memory:", true},
      {"an abstract address", "@modhaul-notify-" + std::to_string(getpid()), ":memory:", true},
      {"a store that cannot be opened", sandbox_.file("notify-2"), blocker + "/x.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, c.address.data(), c.address.size());
    if (c.address[0] == '@') address.sun_path[0] = '\0';
    ASSERT_EQ(bind(manager, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + c.address.size())),
              0)
        << std::strerror(errno);
    std::vector<std::string> env = sandbox_.environment();
    env.push_back("NOTIFY_SOCKET=" + c.address);
    Process handheld(MODHAUL_HANDHELD, {"--pin", "0x400", "--store", c.store}, env);
    ASSERT_TRUE(handheld.started());
    if (c.ready) {
      pollfd told{manager, POLLIN, 0};
      ASSERT_EQ(poll(&told, 1, 20000), 1) << handheld.err();
      char message[64];
      const ssize_t n = recv(manager, message, sizeof message, 0);
      EXPECT_EQ(std::string(message, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1");
      EndpointClient client;
      EXPECT_TRUE(client.connect(sandbox_.endpointDirectory() + "/handheld-00000400.sock"));
      EXPECT_TRUE(client.openChannel());
      handheld.kill(SIGTERM);
      ASSERT_TRUE(handheld.wait(20000));
      EXPECT_EQ(handheld.exitCode(), 0);
    } else {
      ASSERT_TRUE(handheld.wait(20000));
      EXPECT_EQ(handheld.exitCode(), 1);
      pollfd told{manager, POLLIN, 0};
      EXPECT_EQ(poll(&told, 1, 0), 0) << "told ready";
    }
    close(manager);
  }
}

TEST_F(HandheldProcess, CommandLineMistakesEndWithAStatusAndAMessage) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  std::string blocker = sandbox_.file("not-a-dir");
  std::ofstream(blocker) << "x";
  for (const Case& c : {
           Case{{"--help"}, 0, "--answer C=X"},
           Case{{"--bogus"}, 2, "unknown option --bogus"},
           Case{{"--pin", "zz"}, 2, "invalid value for --pin"},
           Case{{"--store", ":memory:", "--password-file", sandbox_.file("missing")}, 1,
                "cannot read the password file"},
           Case{{"--store", blocker + "/x.db"}, 1, "cannot open store"},
       }) {
    ProcessResult r = runProcess(MODHAUL_HANDHELD, c.args, sandbox_.environment());
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace modhaul::testing
