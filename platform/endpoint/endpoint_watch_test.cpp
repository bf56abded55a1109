#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/device_watch.h"
#include "platform/endpoint/testing/scripted_endpoint.h"

namespace modhaul {
namespace {

using Clock = std::chrono::steady_clock;
using modhaul::testing::TestEndpointDirectory;

void touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

TEST(DeviceWatch, TimesOutWhenNothingChanges) {
  TestEndpointDirectory dir;
  DeviceWatch watch;
  // It watches whenever the user has an inotify instance left (other
  // programs may have used them up: the wait then looks from time to time).
  const int probe = inotify_init1(IN_CLOEXEC);
  if (probe >= 0) {
    close(probe);
    EXPECT_TRUE(watch.watching());
  }
  auto start = Clock::now();
  EXPECT_FALSE(watch.wait(200));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
}

TEST(DeviceWatch, WakesForANewEndpoint) {
  TestEndpointDirectory dir;
  DeviceWatch watch;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    touch(dir.path() + "/handheld-1.sock");
  });
  EXPECT_TRUE(watch.wait(10000));
  later.join();
}

TEST(DeviceWatch, FollowsTheDirectoryBeingCreatedLater) {
  TestEndpointDirectory dir;
  rmdir(dir.path().c_str());
  DeviceWatch watch;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mkdir(dir.path().c_str(), 0700);
  });
  EXPECT_TRUE(watch.wait(10000));
  later.join();
  // The watch now covers the new directory too.
  std::thread socket([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    touch(dir.path() + "/handheld-2.sock");
  });
  EXPECT_TRUE(watch.wait(10000));
  socket.join();
}

}  // namespace
}  // namespace modhaul
