// The virtual handheld under attack and at its limits, as real processes
// driven by the real tool: a store file that is not plainly its own, two
// handhelds on one store, a full disk, the handle counter at the top, an
// empty password file, names over the module format's limits, a reply that
// must be cut, and an unsafe endpoint directory as the tool reports it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/wire.h"
#include "platform/frame.h"
#include "handheld/payload.h"
#include "tests/cli_fixture.h"
#include "tests/support/endpoint_client.h"

namespace modhaul::testing {
namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class HandheldLimits : public CliEndToEnd {
 protected:
  // Runs modhaul-handheld to its end: for starts it must refuse.
  ProcessResult runHandheld(const std::vector<std::string>& args,
                            const std::optional<std::string>& input = std::nullopt) {
    return runProcess(MODHAUL_HANDHELD, args, sandbox_.environment(), input, 20000);
  }

  Handheld& startOn(const std::string& store, std::vector<std::string> args = {}) {
    HandheldOptions options;
    options.store = store;
    options.args = std::move(args);
    return startHandheld(options);
  }

  // The handle of an installed module, asked on the handheld's own endpoint
  // (the tool never shows handles); 0 when it has none.
  uint16_t handleOf(Handheld& handheld, const std::string& name) {
    EndpointClient client;
    if (!client.connect(handheld.socketPath()) || !client.openChannel() || !client.handshake()) {
      ADD_FAILURE() << "no channel";
      return 0;
    }
    auto reply = client.request(128, std::vector<uint8_t>(name.begin(), name.end()));
    if (!reply || reply->code != 'd' || reply->payload.size() != 2) return 0;
    return static_cast<uint16_t>(readBE16(reply->payload.data()));
  }
};

TEST_F(HandheldLimits, PreCreatedOpenStoreIsMadePrivateWithItsSideFiles) {
  // Another user could create these before the handheld starts.
  const std::string store = sandbox_.file("h.db");
  std::ofstream(store).close();
  std::ofstream(store + "-wal").close();
  ASSERT_EQ(chmod(store.c_str(), 0666), 0);
  ASSERT_EQ(chmod((store + "-wal").c_str(), 0644), 0);

  Handheld& handheld = startOn(store);
  writeModule("a.cod", module("a"));
  EXPECT_EQ(tool({"load", "a.cod"}).status, 0);
  EXPECT_EQ(modeOf(store), 0600u);
  EXPECT_EQ(modeOf(store + "-wal"), 0600u);
  // The log's index is kept in memory: the -shm file stays empty, there for
  // a reader that cannot make one.
  EXPECT_EQ(modeOf(store + "-shm"), 0600u);
  EXPECT_EQ(fileText(store + "-shm"), "");
  const std::string log = handheld.process()->err();
  EXPECT_NE(log.find("store " + store + " had mode 0666; changed to 0600"), std::string::npos) << log;
  EXPECT_NE(log.find("store " + store + "-wal had mode 0644; changed to 0600"), std::string::npos)
      << log;
}

TEST_F(HandheldLimits, StoresThatAreNotPlainlyItsOwnAreRefused) {
  const std::string mine = sandbox_.file("mine.db");
  std::ofstream(mine).close();
  const std::string link = sandbox_.file("link.db");
  ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
  const std::string directory = sandbox_.file("dir.db");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string theirs = sandbox_.file("theirs.db");
  std::ofstream(theirs).close();
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);  // nobody's
  }

  struct Case {
    std::string store;
    std::string says;
  };
  // A side file that is a link to a file of the caller's.
  const std::string sideStore = sandbox_.file("side.db");
  ASSERT_EQ(symlink(mine.c_str(), (sideStore + "-wal").c_str()), 0);
  std::vector<Case> cases = {
      {link, "store " + link + " is a symbolic link: refused"},
      {directory, "cannot open store " + directory},
      {sideStore, "store " + sideStore + "-wal is not a regular file"},
  };
  if (root) {
    cases.push_back({theirs, "store " + theirs + " belongs to user 65534, not to you (user 0)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    ProcessResult r = runHandheld({"--store", c.store});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "no ready line";
  }
  EXPECT_EQ(fileText(mine), "") << "nothing written through a link";
  if (root) {
    EXPECT_EQ(fileText(theirs), "") << "nothing written to another user's file";
  } else {
    GTEST_SKIP() << "another user's store needs root to make";
  }
}

TEST_F(HandheldLimits, StorePreCreatedByAnotherUserIsRefusedByTheVictimsHandheld) {
  if (geteuid() != 0) GTEST_SKIP() << "running as a second user needs root";
  // The attack of the docs' /tmp/h.db example: root plays the other user
  // and leaves an open file where the handheld of user nobody will look.
  char shared[] = "/tmp/modhaul-shared-XXXXXX";
  ASSERT_NE(mkdtemp(shared), nullptr);
  ASSERT_EQ(chmod(shared, 01777), 0);
  const std::string store = std::string(shared) + "/h.db";
  std::ofstream(store).close();
  ASSERT_EQ(chmod(store.c_str(), 0666), 0);
  ProcessResult r = runProcess("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", MODHAUL_HANDHELD,
                                "--store", store},
                               {std::string("XDG_RUNTIME_DIR=") + shared, "XDG_DATA_HOME"}, std::nullopt,
                               20000);
  const std::string contents = fileText(store);
  unlink(store.c_str());
  rmdir((std::string(shared) + "/modhaul").c_str());
  rmdir(shared);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("store " + store + " belongs to user 0, not to you (user 65534)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(contents, "") << "no modules or digest left in the other user's file";
}

TEST_F(HandheldLimits, SecondHandheldOnTheSameStoreIsRefused) {
  const std::string store = sandbox_.file("shared.db");
  startOn(store);
  ProcessResult r = runHandheld({"--pin", "0x2a0000ff", "--store", store});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("store " + store + " is in use by another modhaul-handheld"),
            std::string::npos)
      << r.err;
  writeModule("a.cod", module("a"));
  EXPECT_EQ(tool({"load", "a.cod"}).status, 0) << "the first one goes on";
}

// A small tmpfs mounted for one test (root only), unmounted at its end.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    mkdir(path.c_str(), 0700);
    std::string options = std::string("size=") + size + ",mode=0700";
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Writes a file until the disk refuses more.
  void fill() {
    int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::vector<char> block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  void unfill() { unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(HandheldLimits, FullDiskKeepsReadingErasingAndRestarting) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallDisk disk(sandbox_.file("disk"), "3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << disk.error();
  const std::string store = sandbox_.file("disk/h.db");
  Handheld* handheld = &startOn(store);

  // Loads of about 60 KB until the handheld says the disk is full.
  std::vector<std::string> loaded;
  ToolRun refused;
  for (int i = 0; i < 100; ++i) {
    ModuleParams params = module("m" + std::to_string(i));
    params.codeSize = 60000;
    writeModule("m" + std::to_string(i) + ".cod", params);
    ToolRun r = tool({"-q", "load", "m" + std::to_string(i) + ".cod"});  // -q: the status tells
    if (r.status != 0) {
      refused = r;
      break;
    }
    loaded.push_back("m" + std::to_string(i));
  }
  ASSERT_EQ(refused.status, 13) << loaded.size() << " loaded; " << refused.err;
  ASSERT_GE(loaded.size(), 3u);

  // Reading works.
  ToolRun dir = tool({"dir", "-1"});
  EXPECT_EQ(dir.status, 0) << dir.err;
  EXPECT_NE(dir.out.find(loaded.front() + "\n"), std::string::npos) << dir.out;
  EXPECT_EQ(tool({"deviceinfo"}).status, 0);
  const std::string original = fileText(path("m0.cod"));
  ASSERT_EQ(unlink(path("m0.cod").c_str()), 0);
  ToolRun save = tool({"save", "m0"});
  EXPECT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(fileText(path("m0.cod")), original);

  // Erasing works and makes room.
  EXPECT_EQ(tool({"erase", loaded.back()}).status, 0);
  EXPECT_EQ(tool({"wipe", "-a"}).status, 0);
  EXPECT_EQ(tool({"dir", "-1"}).out, "");
  EXPECT_EQ(tool({"-q", "load", "m0.cod", "m1.cod"}).status, 0)
      << "the space came back\n" << handheld->process()->err();

  // A restart on a disk that something else filled to the last byte.
  ASSERT_TRUE(handheld->stop());
  disk.fill();
  handheld = &startOn(store);
  // The warning goes to standard error, which is read apart from the
  // "ready" line on standard output: it may come in a moment later.
  const auto warned = [&] {
    const std::string log = handheld->process()->err();
    return log.find("read-only") != std::string::npos || log.find("nearly full") != std::string::npos;
  };
  for (int i = 0; i < 200 && !warned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(warned()) << handheld->process()->err();
  dir = tool({"dir", "-1"});
  EXPECT_EQ(dir.status, 0) << dir.err << handheld->process()->err();
  EXPECT_EQ(dir.out, "m0\nm1\n");
  EXPECT_EQ(tool({"deviceinfo"}).status, 0);
  EXPECT_EQ(tool({"-q", "load", "m2.cod"}).status, 13);
  EXPECT_EQ(tool({"-q", "erase", "m0"}).status, 13) << "read-only until there is room again";
  EXPECT_TRUE(handheld->stop());
  disk.unfill();
}

// A right password opens a store on a full disk: the answer writes nothing
// when no attempt was used up. A wrong answer cannot be recorded there: the
// handheld counts them for its run instead, and when they are used up it
// refuses every challenge (it cannot erase anything) until it runs with room
// again. Each wrong answer used to end its connection uncounted, so
// reconnecting gave unlimited attempts.
TEST_F(HandheldLimits, PasswordOnAStoreOnAFullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallDisk disk(sandbox_.file("disk"), "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << disk.error();
  HandheldOptions options;
  options.store = sandbox_.file("disk/h.db");
  options.password = "secret";
  options.args = {"--max-attempts", "2"};
  Handheld* handheld = &startHandheld(options);
  writeModule("a.cod", module("a"));
  ASSERT_EQ(tool({"-wsecret", "load", "a.cod"}).status, 0);
  ASSERT_TRUE(handheld->stop());

  disk.fill();
  handheld = &startHandheld(options);
  ToolRun opened = tool({"-wsecret", "dir", "-1"});
  EXPECT_EQ(opened.status, 0) << opened.err << handheld->process()->err();
  EXPECT_EQ(opened.out, "a\n");

  // Opens the channel; then answers each challenge wrongly while `wrong`
  // lasts. The attempts each challenge offered, and the refusal at the end.
  const auto tryWrong = [&](int wrong, std::vector<int32_t>* offered, std::string* refusal) {
    EndpointClient client;
    ASSERT_TRUE(client.connect(handheld->socketPath()));
    ASSERT_TRUE(client.send(FrameType::kOpen, "QVX_Modhaul"));
    for (;;) {
      Frame frame;
      ASSERT_TRUE(client.receive(&frame)) << handheld->process()->err();
      if (frame.type == FrameType::kRefused) {
        refusal->assign(frame.body.begin(), frame.body.end());
        return;
      }
      Challenge c;
      ASSERT_EQ(frame.type, FrameType::kChallenge);
      ASSERT_TRUE(parseChallenge(frame.body.data(), frame.body.size(), &c));
      offered->push_back(c.attemptsLeft);
      if (wrong-- == 0) return;
      ASSERT_TRUE(client.send(FrameType::kAnswer, std::vector<uint8_t>(kAnswerBodySize, 0)));
    }
  };
  std::vector<int32_t> offered;
  std::string refusal;
  tryWrong(1, &offered, &refusal);  // then leaves
  EXPECT_EQ(offered, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(refusal, "");
  offered.clear();
  tryWrong(1, &offered, &refusal);
  EXPECT_EQ(offered, (std::vector<int32_t>{1}));
  EXPECT_EQ(refusal, "password attempts used up");
  offered.clear();
  refusal.clear();
  tryWrong(0, &offered, &refusal);
  EXPECT_TRUE(offered.empty());
  EXPECT_EQ(refusal, "password attempts used up");
  EXPECT_NE(tool({"-wsecret", "dir", "-1"}).status, 0) << "the right password no longer helps";
  ASSERT_TRUE(handheld->stop());

  // With room again, nothing was erased and the owner gets in.
  disk.unfill();
  handheld = &startHandheld(options);
  ToolRun dir = tool({"-wsecret", "dir", "-1"});
  EXPECT_EQ(dir.status, 0) << dir.err;
  EXPECT_EQ(dir.out, "a\n");
  EXPECT_TRUE(handheld->stop());
}

TEST_F(HandheldLimits, HandleCounterAtTheTopWrapsIntoFreeHandles) {
  const std::string store = sandbox_.file("handles.db");
  Handheld* handheld = &startOn(store, {"--first-handle", "65534"});
  for (const char* name : {"a", "b", "c"}) writeModule(std::string(name) + ".cod", module(name));
  ASSERT_EQ(tool({"load", "a.cod", "b.cod", "c.cod"}).status, 0);
  EXPECT_EQ(handleOf(*handheld, "a"), 65534);
  EXPECT_EQ(handleOf(*handheld, "b"), 65535);
  EXPECT_EQ(handleOf(*handheld, "c"), 1) << "no more \"device filesystem is full\" at the top";
  ASSERT_EQ(tool({"erase", "a"}).status, 0);

  // Restarted with the counter at the top again: the free handle is taken.
  ASSERT_TRUE(handheld->stop());
  handheld = &startOn(store, {"--first-handle", "65534"});
  writeModule("d.cod", module("d"));
  ASSERT_EQ(tool({"load", "d.cod"}).status, 0);
  EXPECT_EQ(handleOf(*handheld, "d"), 65534);
  EXPECT_EQ(tool({"dir", "-1"}).out, "c\nd\nb\n") << "listed by handle";
}

TEST_F(HandheldLimits, EmptyPasswordFileIsRefusedBeforeTheStoreIsTouched) {
  struct Case {
    const char* label;
    std::string content;
    bool viaStandardInput;
    std::string says;
  };
  const Case cases[] = {
      {"empty file", "", false, "is empty"},
      {"empty first line", "\nsecret\n", false, "has an empty first line"},
      {"only a line end", "\r\n", false, "has an empty first line"},
      {"empty standard input", "", true, "(standard input) is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = sandbox_.file("password");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    const std::string store = sandbox_.file("protected.db");
    ProcessResult r = runHandheld({"--store", store, "--password-file", c.viaStandardInput ? "-" : file},
                                  c.viaStandardInput ? std::optional<std::string>(c.content)
                                                     : std::nullopt);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(access(store.c_str(), F_OK), 0) << "no store made";
  }
  ProcessResult r = runHandheld({"--store", ":memory:", "--password-file", "/dev/null"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the password file /dev/null is empty"), std::string::npos) << r.err;
}

TEST_F(HandheldLimits, NameOverTheFormatsLimitIsRejectedAtUpload) {
  startHandheld();
  writeModule("long.cod", module(std::string(300, 'x')));
  writeModule("longest.cod", module(std::string(127, 'y')));
  ToolRun r = tool({"load", "long.cod"});
  EXPECT_NE(r.err.find("Error: The specified module was rejected by the device"), std::string::npos)
      << r.err;
  EXPECT_EQ(tool({"-q", "load", "long.cod"}).status, 36);
  EXPECT_EQ(tool({"dir", "-1"}).out, "");
  r = tool({"load", "longest.cod"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tool({"dir", "-1"}).out, std::string(127, 'y') + "\n");
}

TEST_F(HandheldLimits, CutDependencyListIsLoggedAsAWarning) {
  Handheld& handheld = startHandheld();
  ModuleParams params = module("app");
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "dependencyname%04d", i);
    params.references.push_back({name, "1.0"});
  }
  writeModule("app.cod", params);
  ASSERT_EQ(tool({"load", "app.cod"}).status, 0);
  ToolRun r = tool({"dir", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("dependencyname0000"), std::string::npos);
  EXPECT_EQ(r.out.find("dependencyname0199"), std::string::npos) << "one reply holds 2040 bytes";
  const std::string log = handheld.process()->err();
  EXPECT_NE(log.find("warning: dependency list of module app cut to 107 names"), std::string::npos)
      << log;
}

TEST_F(HandheldLimits, UnsafeEndpointDirectoryIsNamedInTheDebugText) {
  startHandheld();
  const std::string dir = sandbox_.endpointDirectory();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ToolRun r = tool({"deviceinfo"});
  chmod(dir.c_str(), 0700);
  EXPECT_EQ(r.status, 3);
  const std::string me = std::to_string(geteuid());
  EXPECT_NE(r.err.find("debug: HRESULT error during Open: 80070005: endpoint directory " + dir +
                       " has mode 0755 and owner " + me + "; it must be 0700 and yours (user " +
                       me + ")\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace modhaul::testing
