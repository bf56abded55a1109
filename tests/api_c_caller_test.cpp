// The library as a C program drives it (tests/c_caller.c, through
// libmodhaul.so) after doing things to its own process that the header
// leaves to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "files/testing/module_builder.h"
#include "tests/support/handheld_launcher.h"

namespace modhaul::testing {
namespace {

ModuleParams member(const std::string& name) {
  ModuleParams params;
  params.name = name;
  params.siblings = {"game", "game-1"};
  params.codeSize = 6000;  // several packets each, so that a download reports progress
  return params;
}

// The members of a sibling archive, read by the library: its length and
// module hash each, empty when the file is no readable archive.
std::vector<std::pair<int32_t, std::string>> membersOf(const std::string& path) {
  SiblingInfo infos[4]{};
  int32_t count = 0;
  if (loaderGetNumSiblings(path.c_str(), &count) != LOADER_OK || count > 4 ||
      loaderGetAllSiblingInfo(path.c_str(), infos, 4) != LOADER_OK) {
    return {};
  }
  std::vector<std::pair<int32_t, std::string>> members;
  for (int32_t i = 0; i < count; ++i) {
    members.emplace_back(infos[i].length, std::string(reinterpret_cast<const char*>(infos[i].hash), 20));
  }
  return members;
}

// A program that closed standard output or error, before its first call or
// between calls, gets those descriptor numbers back from the kernel for
// whatever opens next. The library's sockets and files must not take them:
// the JAD load's own " game.cod loaded" line, or the program's progress
// printout, would then go into the handheld's socket or into the archive
// being saved (the progress of its second member's download comes while
// the file is open).
TEST(CCaller, ClosedStandardStreamsDoNotReachTheLibrarysSocketsOrFiles) {
  struct Case {
    const char* closedBefore;  // before the first call
    const char* closedAfter;   // after connecting, before the load and save
  } cases[] = {
      {"-", "-"}, {"1", "-"}, {"2", "-"}, {"1,2", "-"}, {"0,1,2", "-"}, {"-", "2"}, {"-", "1,2"},
  };
  const std::vector<uint8_t> archive = buildSiblingArchive({member("game"), member("game-1")});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("closed before: ") + c.closedBefore + ", after connecting: " + c.closedAfter);
    EndpointSandbox sandbox;
    HandheldOptions options;
    options.program = MODHAUL_HANDHELD;
    options.store = ":memory:";
    Handheld handheld(sandbox, options);
    ASSERT_TRUE(handheld.start()) << handheld.error();
    TempDir work;
    const std::string loaded = work.write("game.cod", archive);
    const std::string jad = work.write(
        "game.jad", buildJad({{"MIDlet-Name", "Game"}, {"MIDlet-Vendor", "Acme"}, {"QVX-COD-URL", "game.cod"}}));
    const std::string saved = work.file("saved.cod");

    Process caller(MODHAUL_C_CALLER, {c.closedBefore, c.closedAfter, jad, saved}, sandbox.environment());
    ASSERT_TRUE(caller.started());
    ASSERT_TRUE(caller.wait(60000));
    EXPECT_EQ(caller.exitCode(), 0) << caller.err();
    ASSERT_EQ(membersOf(loaded).size(), 2u);
    EXPECT_EQ(membersOf(saved), membersOf(loaded));
  }
}

}  // namespace
}  // namespace modhaul::testing
