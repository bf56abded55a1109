// Runs that go on past a failed item end with that item's status, with or
// without -q; settime refuses a seconds argument that is not a number; and
// erasing a JAD removes every module that loading it installed.
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

class CliItemStatus : public CliEndToEnd {
 protected:
  void SetUp() override { writeAppAndLibrary(); }
  std::string installed() { return tool({"dir", "-1"}).out; }
};

TEST_F(CliItemStatus, RunsWithFailedItemsEndWithTheFirstFailure) {
  startHandheld();
  ASSERT_EQ(tool({"load", "netlib.cod"}).status, 0);
  ASSERT_EQ(tool({"creategroup", "g"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"load", "nosuch.cod", "app.cod"}, 8},
      {{"erase", "nosuch", "app"}, 15},
      {{"deletegroup", "nosuch", "g"}, 15},
      {{"info", "nosuch.cod", "app.cod"}, 8},
      {{"siblinginfo", "app.cod", "nosuch.cod"}, 8},
      {{"screenshot", "."}, 8},
      {{"load", "app.cod", "netlib.cod"}, 0},  // every item done
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.args[0] == "load" || c.args[0] == "erase") {
      EXPECT_NE(r.err.find("Done\n"), std::string::npos) << "the run went on past the failure: " << r.err;
    }
    std::vector<std::string> quiet = {"-q"};
    quiet.insert(quiet.end(), c.args.begin(), c.args.end());
    // What the first run removed comes back for the quiet one.
    if (c.args[0] == "erase") {
      ASSERT_EQ(tool({"-q", "load", "app.cod"}).status, 0);
    } else if (c.args[0] == "deletegroup") {
      ASSERT_EQ(tool({"creategroup", "g"}).status, 0);
    }
    EXPECT_EQ(tool(quiet).status, c.status);
  }
}

TEST_F(CliItemStatus, FailingDirRowsSetTheStatus) {
  // Every module's information is refused: each row reports the error.
  startHandheld({"--answer", "110=i"});
  ASSERT_EQ(tool({"load", "app.cod"}).status, 0);
  ToolRun r = tool({"dir"});
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find("Error: invalid handle\n"), std::string::npos) << r.out;
}

TEST_F(CliItemStatus, SilentlyFailingRowsSetTheStatus) {
  // Rows whose sibling list, sibling information or name list is refused
  // print nothing for it, as before, yet the run ends with that failure.
  struct Case {
    const char* answer;  // a handheld request answered by the wrong code
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"127=i", {"dir", "-s"}, 5},   // the module's sibling handles
      {"125=i", {"dir", "-s"}, 15},  // a sibling's information
      {"111=i", {"dir", "-d"}, 15},  // the module's dependencies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    startHandheld({"--answer", c.answer});
    ASSERT_EQ(tool({"load", "app.cod"}).status, 0);
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;  // the table stays as it was
    EXPECT_NE(r.out.find("modules;"), std::string::npos) << r.out;
    std::vector<std::string> quiet = {"-q"};
    quiet.insert(quiet.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(tool(quiet).status, c.status);
    handhelds_.clear();  // the next case starts its own handheld
  }
  // A local file whose dependency list does not fit the tool's buffer.
  ModuleParams crowded = module("crowded");
  for (char c = 'a'; c <= 'z'; ++c) {
    for (char d = 'a'; d <= 'e'; ++d) crowded.references.push_back({std::string("dependency_") + c + d + "_with_a_long_name", "1.0"});
  }
  writeModule("crowded.cod", crowded);
  ToolRun r = tool({"info", "-d", "crowded.cod"});
  EXPECT_EQ(r.status, 11) << r.err;  // buffer too small
  EXPECT_NE(r.out.find("crowded"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Depends on:"), std::string::npos) << r.out;
  EXPECT_EQ(tool({"info", "crowded.cod"}).status, 0);
}

TEST_F(CliItemStatus, SetTimeWithTextThatIsNoNumberPrintsTheUsage) {
  startHandheld();
  for (const char* seconds : {"abc", "12abc", "", "0x", "1e9"}) {
    SCOPED_TRACE(seconds);
    ToolRun r = tool({"settime", seconds});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");  // no echo of a made-up 0
    EXPECT_EQ(r.err.rfind(kUsageStart, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Connecting"), std::string::npos);  // the clock was never touched
  }
  struct Good {
    const char* seconds;
    const char* echo;
  };
  for (const Good& g : {Good{"1700000000", "1700000000\n"}, Good{"0x10", "16\n"}, Good{"-5", "-5\n"}}) {
    ToolRun r = tool({"settime", g.seconds});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, g.echo);
  }
}

TEST_F(CliItemStatus, ErasingAJadRemovesEveryModuleItInstalled) {
  startHandheld();
  std::vector<ModuleParams> members = {module("game"), module("game-1")};
  for (auto& m : members) m.siblings = {"game", "game-1"};
  writeArchive("game.cod", members);
  writeText("game.jad", "MIDlet-Name: Game\r\nMIDlet-Vendor: Tests\r\nQVX-COD-URL: game.cod\r\nQVX-COD-URL-1: app.cod\r\n");
  ASSERT_EQ(tool({"load", "netlib.cod"}).status, 0);
  ASSERT_EQ(tool({"load", "game.jad"}).status, 0);
  EXPECT_EQ(tool({"save", "game-1"}).status, 0);  // installed as a module of its own
  ToolRun r = tool({"erase", "game.jad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(screenText(r.err), "Connected\n" + format("Erasing %-30s", "game.jad") + "Done\nDisconnected\n");
  EXPECT_EQ(installed(), "netlib\n");  // not part of the JAD
  EXPECT_EQ(tool({"-q", "save", "game-1"}).status, 15);
  EXPECT_EQ(tool({"-q", "save", "-g", "Game:Tests"}).status, 15);  // the group went too
}

}  // namespace
}  // namespace modhaul::testing
