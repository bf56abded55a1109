#include "platform/endpoint/endpoint_dir.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/endpoint/testing/scripted_endpoint.h"

namespace modhaul {
namespace {

using testing::TestEndpointDirectory;

TEST(EndpointDirTest, LocationFollowsXdgRuntimeDirOnlyWhenAbsolute) {
  TestEndpointDirectory dir;
  EXPECT_EQ(endpointDirectory(), dir.root() + "/modhaul");
  const std::string fallback = "/tmp/modhaul-" + std::to_string(geteuid());
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(endpointDirectory(), fallback);
  setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(endpointDirectory(), fallback);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(endpointDirectory(), fallback);
}

TEST(EndpointDirTest, ChecksOwnerModeAndKind) {
  TestEndpointDirectory dir;
  std::string error;
  EXPECT_EQ(checkEndpointDirectory(dir.path(), &error), DirectoryState::kUsable);
  EXPECT_EQ(checkEndpointDirectory(dir.root() + "/absent", &error), DirectoryState::kMissing);

  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case& c : {Case{"group readable", 0750}, Case{"world readable", 0755},
                        Case{"other writable", 0702}}) {
    SCOPED_TRACE(c.name);
    const std::string d = dir.root() + "/m" + std::to_string(c.mode);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
    error.clear();
    EXPECT_EQ(checkEndpointDirectory(d, &error), DirectoryState::kRefused);
    char expected[32];
    std::snprintf(expected, sizeof expected, " has mode %04o and owner ",
                  static_cast<unsigned>(c.mode));
    const std::string me = std::to_string(geteuid());
    EXPECT_EQ(error, "endpoint directory " + d + expected + me + "; it must be 0700 and yours (user " +
                         me + ")");
  }

  const std::string link = dir.root() + "/link";
  ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
  error.clear();
  EXPECT_EQ(checkEndpointDirectory(link, &error), DirectoryState::kRefused);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

  const std::string file = dir.root() + "/file";
  std::ofstream(file) << "x";
  EXPECT_EQ(checkEndpointDirectory(file, &error), DirectoryState::kRefused);
}

TEST(EndpointDirTest, EnsureCreatesPrivateDirectoryAndRefusesOpenOne) {
  TestEndpointDirectory dir;
  const std::string d = dir.root() + "/fresh";
  std::string error;
  ASSERT_TRUE(ensureEndpointDirectory(d, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensureEndpointDirectory(d, &error));  // already there
  chmod(d.c_str(), 0755);
  EXPECT_FALSE(ensureEndpointDirectory(d, &error));
}

// A socket file that nobody listens on any more.
void makeStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(EndpointDirTest, ListsSocketsByFileNameOnly) {
  TestEndpointDirectory dir;
  for (const char* name : {"b.sock", "a.sock", "B.sock", "c.sock"}) {
    makeStaleSocket(dir.path() + "/" + name);
  }
  std::ofstream(dir.path() + "/plain.sock") << "not a socket";
  std::ofstream(dir.path() + "/other.txt") << "x";
  makeStaleSocket(dir.path() + "/.sock");  // no name before the suffix
  const std::vector<std::string> expected = {dir.path() + "/B.sock", dir.path() + "/a.sock",
                                             dir.path() + "/b.sock", dir.path() + "/c.sock"};
  std::vector<std::string> paths{"left over"};
  std::string error;
  EXPECT_TRUE(listEndpointSockets(dir.path(), &paths, &error)) << error;
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(listEndpointSockets(dir.root() + "/absent", &paths, &error)) << error;
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(listEndpointSockets(dir.path() + "/a.sock", &paths, &error));  // not a directory
  EXPECT_NE(error.find("a.sock"), std::string::npos) << error;
}

TEST(EndpointSocketTest, ConnectTellsStaleFromLive) {
  TestEndpointDirectory dir;
  const std::string stale = dir.path() + "/stale.sock";
  makeStaleSocket(stale);
  int fd = -1;
  std::string error;
  EXPECT_EQ(connectEndpoint(stale, &fd, &error), ConnectResult::kRefused);
  EXPECT_EQ(connectEndpoint(dir.path() + "/none.sock", &fd, &error), ConnectResult::kFailed);
  EXPECT_EQ(connectEndpoint(dir.path() + "/" + std::string(200, 'x') + ".sock", &fd, &error),
            ConnectResult::kFailed);

  // listenEndpoint replaces the stale file, but never a live one.
  const int listener = listenEndpoint(stale, &error);
  ASSERT_GE(listener, 0) << error;
  ASSERT_EQ(connectEndpoint(stale, &fd, &error), ConnectResult::kConnected) << error;
  const int served = accept(listener, nullptr, nullptr);
  EXPECT_LT(listenEndpoint(stale, &error), 0);
  EXPECT_NE(error.find("already"), std::string::npos) << error;
  EXPECT_TRUE(peerIsCurrentUser(served, false));
  EXPECT_TRUE(peerIsCurrentUser(fd, false));

  // Frames cross, and a write to a vanished peer is an error, not a signal.
  const std::vector<uint8_t> body = {1, 2, 3};
  ASSERT_TRUE(sendFrame(fd, FrameType::kData, body.data(), body.size()));
  Frame frame;
  bool malformed = true;
  ASSERT_TRUE(receiveFrame(served, &frame, &malformed));
  EXPECT_EQ(frame.type, FrameType::kData);
  EXPECT_EQ(frame.body, body);
  // A packet goes out as two data frames; a header alone as one.
  const uint8_t header[4] = {100, 0, 3, 0};
  ASSERT_TRUE(sendPacketFrames(fd, header, sizeof header, body.data(), body.size()));
  ASSERT_TRUE(sendPacketFrames(fd, header, sizeof header, nullptr, 0));
  for (const auto& expected : {std::vector<uint8_t>(header, header + 4), body,
                               std::vector<uint8_t>(header, header + 4)}) {
    ASSERT_TRUE(receiveFrame(served, &frame, &malformed));
    EXPECT_EQ(frame.type, FrameType::kData);
    EXPECT_EQ(frame.body, expected);
  }
  close(served);
  EXPECT_FALSE(receiveFrame(fd, &frame, &malformed));
  EXPECT_FALSE(malformed);
  EXPECT_FALSE(sendFrame(fd, FrameType::kData, body.data(), body.size()));
  EXPECT_EQ(errno, EPIPE);
  close(fd);
  close(listener);

  std::ofstream(dir.path() + "/file.sock") << "x";
  EXPECT_LT(listenEndpoint(dir.path() + "/file.sock", &error), 0);
}

// A stopped endpoint takes no connections, and its queue keeps those made to
// it, closed or not; once it is full, a connect used to wait for ever. Now it
// gives up after its wait, and listening still counts the endpoint as live
// (it is not stale: removing its file would hide it for good).
TEST(EndpointSocketTest, AFrozenEndpointHoldsUpNoConnect) {
  TestEndpointDirectory dir;
  const std::string path = dir.path() + "/frozen.sock";
  const int frozen = testing::frozenEndpoint(path);
  ASSERT_GE(frozen, 0);
  int fd = -1;
  std::string error;
  EXPECT_EQ(connectEndpoint(path, &fd, &error, 100), ConnectResult::kNotAccepting);
  EXPECT_EQ(fd, -1);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_LT(listenEndpoint(path, &error), 0);
  EXPECT_NE(error.find("already"), std::string::npos) << error;
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  close(frozen);

  // A connected socket keeps no limit on its sends.
  const int listener = listenEndpoint(path, &error);
  ASSERT_GE(listener, 0) << error;
  ASSERT_EQ(connectEndpoint(path, &fd, &error, 100), ConnectResult::kConnected) << error;
  timeval limit{1, 1};
  socklen_t size = sizeof limit;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &size), 0);
  EXPECT_EQ(limit.tv_sec, 0);
  EXPECT_EQ(limit.tv_usec, 0);
  close(fd);
  close(listener);
}

// A signal cuts a connect's wait short. Tried again with the whole wait,
// a connect to a frozen endpoint under a caller's periodic signal (a timer,
// a profiler) never ended; it now waits out what is left. The signals come
// here every 10 ms to the connecting thread, for up to 30 s, against a
// 200 ms wait: a connect that is still waiting when they stop has hung.
TEST(EndpointSocketTest, SignalsDoNotStretchAConnectsWait) {
  TestEndpointDirectory dir;
  const std::string path = dir.path() + "/frozen.sock";
  const int frozen = testing::frozenEndpoint(path);
  ASSERT_GE(frozen, 0);
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  const pthread_t connecting = pthread_self();
  std::atomic<bool> returned{false};
  std::atomic<bool> gaveUp{false};
  std::thread signaller([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!returned) {
      if (std::chrono::steady_clock::now() >= end) {
        gaveUp = true;
        return;
      }
      pthread_kill(connecting, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int fd = -1;
  std::string error;
  EXPECT_EQ(connectEndpoint(path, &fd, &error, 200), ConnectResult::kNotAccepting) << error;
  returned = true;
  signaller.join();
  EXPECT_FALSE(gaveUp) << "the connect outlasted the signals";
  sigaction(SIGUSR2, &previous, nullptr);
  close(frozen);
}

}  // namespace
}  // namespace modhaul
