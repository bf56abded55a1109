/*
 * Tests loaderSaveModule over a ScriptedLink that the fixture installs as the session link. Each
 * test queues the handheld's replies in order before the call, since the link hands them out one
 * by one. It then checks the .cod file written to a temporary directory, the packets sent, the
 * progress callbacks and the status returned. scriptModule queues the replies for one module
 * download, and readArchive reads a saved multi-member archive back with the module file reader.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "api/modhaul.h"
#include "api/testing/scripted_link.h"
#include "files/module_file.h"
#include "files/testing/module_builder.h"

namespace modhaul {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace modhaul::testing;

// Builds a module image named `name` with `padding` trailing bytes, which lets a test make the
// image long enough to need several download packets.
Bytes moduleNamed(const char* name, uint32_t padding = 0) {
  testing::ModuleParams params;
  params.name = name;
  params.trailingBytes = padding;
  return testing::buildModule(params);
}

// Concatenates each handle as two big-endian bytes, so {4, 5} gives 00 04 00 05, the form the list
// replies carry.
Bytes handleList(std::initializer_list<uint16_t> handles) {
  Bytes b;
  for (uint16_t h : handles) {
    const Bytes v = be16(h);
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

class SaveModule : public ::testing::Test {
 public:
  void SetUp() override { ProgressLog::reset(&link); }

  // The handheld's answer to 126 and the download of `image`: 'n' packets
  // of `piece` bytes, the rest in the 'd' packet.
  void scriptModule(const Bytes& image, size_t piece = 2040) {
    link.reply(100, be32(static_cast<uint32_t>(image.size())));
    size_t at = 0;
    // The comparison is strict, so the last piece always goes in the 'd' packet. For a 5000-byte
    // image and 2040-byte pieces, the loop sends [0,2040) and [2040,4080) as 'n' packets, then 920
    // bytes as 'd'. An image of exactly 2040 bytes sends no 'n' packet.
    while (image.size() - at > piece) {
      link.reply(110, Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + piece)));
      at += piece;
    }
    link.reply(100, Bytes(image.begin() + static_cast<long>(at), image.end()));
  }

  // The members of a saved archive, read back with the module file reader:
  // (member name, member bytes).
  static std::vector<std::pair<std::string, Bytes>> readArchive(const std::string& path) {
    std::vector<std::pair<std::string, Bytes>> members;
    CodFile file;
    int64_t length = 0;
    // EXPECT rather than ASSERT: gtest's ASSERT macros only compile in functions returning void,
    // and this one returns the members.
    EXPECT_EQ(openCodFile(path.c_str(), &file, &length), LOADER_OK);
    ArchiveWalker walk(file.get());
    ArchiveMember member;
    while (walk.next(&member)) {
      MemberRecord record;
      EXPECT_EQ(seekArchiveMember(file.get(), member.recordOffset, &record), LOADER_OK);
      // The name length is read little-endian from record bytes 26 and 27, and the name itself
      // starts at byte 30.
      const uint16_t nameLength = static_cast<uint16_t>(record.bytes[26] | (record.bytes[27] << 8));
      ModuleImage image;
      EXPECT_EQ(readModuleImage(file.get(), member.length, &image), LOADER_OK);
      members.emplace_back(std::string(reinterpret_cast<const char*>(record.bytes + 30), nameLength),
                           Bytes(image.data(), image.data() + image.length()));
    }
    // Checked after the loop, so a walk stopped by an error fails the test instead of passing with
    // a short member list.
    EXPECT_EQ(walk.status(), LOADER_OK);
    return members;
  }

  ScriptedLink link;
  // Declared after `link`, so it is built after the link it installs and destroyed before it.
  ScopedSessionLink installed{&link};
  testing::TempDir dir;
};

TEST_F(SaveModule, SingleModuleIsWrittenAsItsImage) {
  struct Case {
    const char* given;
    const char* written;
  };
  // The third case shows the ".cod" suffix is matched case-sensitively: "app.COD" still gets
  // ".cod" appended.
  const Case cases[] = {{"app", "app.cod"}, {"app.cod", "app.cod"}, {"app.COD", "app.COD.cod"}};
  const Bytes image = moduleNamed("app", 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Only `sent` is cleared: each case's replies are all used up, but the packets sent build up
    // across cases.
    link.sent.clear();
    link.reply(100, handleList({7}));
    scriptModule(image);
    ASSERT_EQ(loaderSaveModule(7, dir.file(c.given).c_str(), ProgressLog::callback), LOADER_OK);
    EXPECT_EQ(testing::readFileBytes(dir.file(c.written)), image);
    const auto packets = link.packets();
    // The expected packets are the list request 127, the module request 126 carrying handle 7, and
    // one 104 per download reply, two for this image.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].first, header(127, 0, 2));
    EXPECT_EQ(packets[1].first, header(126, 0, 2));
    EXPECT_EQ(packets[1].second, be16(7));
    EXPECT_EQ(packets[2].first, header(104));
    EXPECT_EQ(packets[3].first, header(104));
  }
}

TEST_F(SaveModule, ProgressAfterEveryMorePacketOnly) {
  // The padding makes the whole image exactly 5000 bytes, so the loop below can slice it at fixed
  // offsets.
  const Bytes image = moduleNamed("app", 5000 - moduleNamed("app").size());
  link.reply(100, handleList({1}));
  // The code-0 reply between the two 'n' packets is acknowledged with a 104 like the others but
  // adds no progress step. Each progress pair is (total size, bytes received so far).
  link.reply(100, be32(5000)).reply(110, Bytes(image.begin(), image.begin() + 2040)).reply(0);
  link.reply(110, Bytes(image.begin() + 2040, image.begin() + 4080)).reply(100, Bytes(image.begin() + 4080, image.end()));
  ASSERT_EQ(loaderSaveModule(1, dir.file("app").c_str(), ProgressLog::callback), LOADER_OK);
  EXPECT_THAT(ProgressLog::pairs(), ElementsAre(Pair(5000, 2040), Pair(5000, 4080)));
  EXPECT_THAT(link.codes(), ElementsAre(127, 126, 104, 104, 104, 104));
  EXPECT_EQ(testing::readFileBytes(dir.file("app.cod")), image);
}

TEST_F(SaveModule, SiblingSetBecomesAnArchive) {
  const Bytes a = moduleNamed("game", 2500);
  const Bytes b = moduleNamed("game-1");
  const Bytes c = moduleNamed("game-2", 100);
  // The handle list comes in two packets, 'n' then 'd'. Saving handle 5 is expected to fetch all
  // three siblings in list order, with the first member stored under the plain name.
  link.reply(110, handleList({4, 5})).reply(100, handleList({6}));
  scriptModule(a);
  scriptModule(b);
  scriptModule(c);
  ASSERT_EQ(loaderSaveModule(5, dir.file("game").c_str(), ProgressLog::callback), LOADER_OK);
  EXPECT_THAT(readArchive(dir.file("game.cod")),
              ElementsAre(Pair("game.cod", a), Pair("game-1.cod", b), Pair("game-2.cod", c)));
  EXPECT_EQ(link.prepares, 2);  // the list request and the downloads
}

TEST_F(SaveModule, CancelledSetLeavesNothingForTheNextSave) {
  const Bytes a = moduleNamed("game");
  const Bytes b = moduleNamed("game-1", 3000);
  link.reply(100, handleList({4, 5}));
  scriptModule(a);
  scriptModule(b);
  // Zero makes the first progress call cancel, so the set is abandoned after 122 is sent and no
  // file is written.
  ProgressLog::cancelAfterCalls = 0;
  EXPECT_EQ(loaderSaveModule(4, dir.file("game").c_str(), ProgressLog::callback), LOADER_CANCELLED);
  EXPECT_EQ(link.codes().back(), 122);
  EXPECT_TRUE(testing::readFileBytes(dir.file("game.cod")).empty());

  // Drops the replies the cancelled save never used; otherwise the second save would read them as
  // its own answers.
  link.incoming.clear();
  ProgressLog::reset(&link);
  const Bytes c = moduleNamed("other");
  const Bytes d = moduleNamed("other-1");
  link.reply(100, handleList({8, 9}));
  scriptModule(c);
  scriptModule(d);
  ASSERT_EQ(loaderSaveModule(8, dir.file("other").c_str(), ProgressLog::callback), LOADER_OK);
  EXPECT_THAT(readArchive(dir.file("other.cod")), ElementsAre(Pair("other.cod", c), Pair("other-1.cod", d)));
}

TEST_F(SaveModule, Failures) {
  const Bytes good = moduleNamed("app");
  struct Case {
    const char* name;
    // A std::function rather than a plain function pointer, so the last case can capture `good` by
    // reference.
    std::function<void(SaveModule&)> script;
    LoaderStatus expected;
  };
  const Case cases[] = {
      {"list refused", [](SaveModule& t) { t.link.reply(105); }, LOADER_TIMEOUT},
      {"empty list", [](SaveModule& t) { t.link.reply(100); }, LOADER_OUT_OF_MEMORY},
      {"module refused",
       [](SaveModule& t) { t.link.reply(100, handleList({1})).reply(105); },
       LOADER_INVALID_HANDLE},
      {"size missing",
       [](SaveModule& t) { t.link.reply(100, handleList({1})).reply(100, {0, 1}); },
       LOADER_TIMEOUT},
      {"absurd size",
       [](SaveModule& t) { t.link.reply(100, handleList({1})).reply(100, be32(0x7FFFFFFF)); },
       LOADER_OUT_OF_MEMORY},
      {"download lost",
       [](SaveModule& t) { t.link.reply(100, handleList({1})).reply(100, be32(100)).reply(110, Bytes(50, 1)); },
       LOADER_TIMEOUT},
      {"second member without a name",
       [&](SaveModule& t) {
         t.link.reply(100, handleList({1, 2}));
         t.scriptModule(good);
         t.scriptModule(testing::buildBrokenModule(testing::ModuleParams{}, testing::ModuleFault::kNameOffsetOutside));
       },
       LOADER_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty reply queue, because a failing case can leave replies unread.
    link.incoming.clear();
    c.script(*this);
    EXPECT_EQ(loaderSaveModule(1, dir.file("out").c_str(), ProgressLog::callback), c.expected);
    // Every failure must leave no bytes at the target file.
    EXPECT_TRUE(testing::readFileBytes(dir.file("out.cod")).empty());
  }
}

TEST_F(SaveModule, MoreThan256SiblingsDoNotFit) {
  Bytes handles;
  // 257 handles, one more than the 256 the save expects to accept.
  for (uint16_t h = 0; h < 257; ++h) handles = cat({handles, be16(h)});
  link.reply(100, handles);
  EXPECT_EQ(loaderSaveModule(1, dir.file("out").c_str(), ProgressLog::callback), LOADER_BUFFER_TOO_SMALL);
}

TEST_F(SaveModule, FailedWriteKeepsTheOldFile) {
  const std::string target = dir.write("app.cod", std::string("old contents"));
  const Bytes image = moduleNamed("app", 8000);
  link.reply(100, handleList({1}));
  scriptModule(image);

  // Files may grow to 4 KiB only: the write stops short.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
  // test process.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const LoaderStatus status = loaderSaveModule(1, target.c_str(), ProgressLog::callback);
  // Both the limit and the signal handler are restored before any assertion can return early and
  // leave them in place.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(status, LOADER_SHORT_WRITE);
  const Bytes kept = testing::readFileBytes(target);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "old contents");
  // No temporary file is left behind.
  std::vector<std::string> names;
  // The directory must hold only the original file: a failed save leaves no temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("app.cod"));
}

TEST_F(SaveModule, UncreatableFileGivesEight) {
  link.reply(100, handleList({1}));
  scriptModule(moduleNamed("app"));
  // The parent directories do not exist, so the file cannot be created.
  EXPECT_EQ(loaderSaveModule(1, dir.file("no/such/dir/app").c_str(), ProgressLog::callback),
            LOADER_UNABLE_TO_OPEN_FILE);
}

TEST(SaveModuleDisconnected, GivesOne) {
  // This test has no fixture, so no link is installed and the call is expected to report
  // LOADER_NOT_CONNECTED.
  EXPECT_EQ(loaderSaveModule(1, "x", nullptr), LOADER_NOT_CONNECTED);
}

}  // namespace
}  // namespace modhaul
