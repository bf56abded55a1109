// Input from module files and the handheld that would reach the file
// system or the terminal: module names that lead out of the directory they
// are saved in, and texts that carry terminal escape sequences.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

class CliHostileInput : public CliEndToEnd {
 protected:
  void SetUp() override {
    writeAppAndLibrary();
    startHandheld();
  }
  bool exists(const std::string& file) const { return ::access(path(file).c_str(), F_OK) == 0; }
};

// A sibling set whose member would be named "../../evil2.cod" inside the
// archive (unzip would write it outside its folder) is refused with 15
// before any file is written.
TEST_F(CliHostileInput, SiblingSetWithAMemberNameThatLeadsElsewhere) {
  for (const std::string& hostile : {std::string("../../evil2"), std::string("sub/evil"), std::string("back\\slash"),
                                     std::string("two..dots"), std::string("ctl\x01name")}) {
    SCOPED_TRACE(hostile);
    std::vector<ModuleParams> members = {module("game"), module(hostile)};
    for (auto& m : members) m.siblings = {"game", hostile};
    writeArchive("game-in.cod", members);
    ASSERT_EQ(tool({"load", "game-in.cod"}).status, 0);
    ToolRun r = tool({"save", "game"});
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(screenText(r.err), "Connected\n" + format("Saving %-30s", "game") + "Error: invalid handle\nDisconnected\n");
    EXPECT_FALSE(exists("game.cod"));
    EXPECT_FALSE(exists("../../evil2.cod"));
    EXPECT_FALSE(exists("../evil2.cod"));
  }
  // Nothing but the inputs is left in the work directory (no temporary file).
  ProcessResult listing = runProcess("/bin/ls", {"-A", work_.path()});
  EXPECT_EQ(listing.out, "app.cod\ngame-in.cod\nnetlib.cod\n");
}

// A group save treats a module name that leads elsewhere as one failed save
// (15) and saves the others; the group's save fails with it, wherever the
// name stands in the group.
TEST_F(CliHostileInput, GroupSaveWithAModuleNameThatLeadsElsewhere) {
  const std::vector<uint8_t> app = readFileBytes(path("app.cod"));
  ASSERT_EQ(tool({"load", "app.cod"}).status, 0);
  const std::vector<std::string> orders[] = {{"app", "../evil"}, {"../evil", "app"}};
  for (const std::vector<std::string>& modules : orders) {
    SCOPED_TRACE(modules[0]);
    ::unlink(path("app.cod").c_str());
    std::vector<std::string> create = {"creategroup", "grp", "a group"};
    create.insert(create.end(), modules.begin(), modules.end());
    ASSERT_EQ(tool(create).status, 0);
    ToolRun r = tool({"save", "-g", "grp"});
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(screenText(r.err),
              "Connected\n" + format("Saving group %-30s ", "grp") + "Error: invalid handle\nDisconnected\n");
    EXPECT_EQ(readFileBytes(path("app.cod")), app);
    EXPECT_FALSE(exists("../evil.cod"));
  }
}

// Module names, group texts and event-log entries are shown with their
// control characters as '?' on a terminal, and as they are in a pipe; with
// --all too.
TEST_F(CliHostileInput, EscapeSequencesReachNoTerminal) {
  const std::string name = "esc\x1b[31mRED";
  writeModule("esc.cod", module(name));
  ASSERT_EQ(tool({"load", "esc.cod"}).status, 0);
  ASSERT_EQ(tool({"creategroup", "grp", "clear\x1b[2Jscreen", name}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string raw;    // in the output through a pipe
    std::string shown;  // on a terminal instead
  } cases[] = {
      {{"dir", "-1"}, name + "\n", "esc?[31mRED\n"},
      {{"dir"}, format("%-45s", name.c_str()), format("%-45s", "esc?[31mRED")},
      {{"info", "esc.cod"}, format("%-45s", name.c_str()), format("%-45s", "esc?[31mRED")},
      {{"groupinfo", "grp"}, "Modules:\n\t" + name + "\n", "Modules:\n\tesc?[31mRED\n"},
      {{"groupinfo", "grp"}, "Description: clear\x1b[2Jscreen\n", "Description: clear?[2Jscreen\n"},
      {{"dir", "-g"}, "\t" + name + "\n", "\tesc?[31mRED\n"},
      {{"eventlog"}, name, "esc?[31mRED"},  // the handheld logs the load
      // Run per handheld, each run's lines reach the terminal through a
      // pipe to the process that passes them on.
      {{"--all", "dir", "-1"}, name + "\n", "esc?[31mRED\n"},
      {{"--all", "eventlog"}, name, "esc?[31mRED"},
  };
  std::vector<std::string> env = sandbox_.environment();
  env.push_back("TZ=UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    ToolRun piped = tool(c.args);
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find(c.raw), std::string::npos) << piped.out;

    TerminalRun term(c.args, env, work_.path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait());
    EXPECT_EQ(term.status(), 0);
    const std::string screen = term.screen();
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  }
}

// The lines loading a JAD prints for each reference ("<name> loaded",
// "Could not load: <name>") carry names from the JAD file: control
// characters in them never reach a terminal, while a pipe keeps the bytes.
TEST_F(CliHostileInput, JadReferenceNamesReachNoTerminal) {
  const std::string present = "jad\x1b[31mRED.cod";
  const std::string missing = "gone\x1b]0;title\x07.cod";
  writeModule(present, module("jadmod"));
  writeText("app.jad", "MIDlet-Name: Hostile\r\nMIDlet-Vendor: Tests\r\nQVX-COD-URL: " + present +
                           "\r\nQVX-COD-URL-1: " + missing + "\r\n");
  ToolRun piped = tool({"load", "app.jad"});
  EXPECT_EQ(piped.status, 8) << piped.err;  // the missing module file's status
  EXPECT_NE(piped.out.find(" " + present + " loaded\n"), std::string::npos) << piped.out;
  EXPECT_NE(piped.err.find("Could not load: " + missing + "\n"), std::string::npos) << piped.err;

  std::vector<std::string> env = sandbox_.environment();
  // Run per handheld (--all), the library's lines reach the terminal through
  // the pipe of that run: the process that passes them on defuses them.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"load", "app.jad"}, std::vector<std::string>{"--all", "load", "app.jad"}}) {
    SCOPED_TRACE(args[0]);
    TerminalRun term(args, env, work_.path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait());
    EXPECT_EQ(term.status(), 8);
    const std::string screen = term.screen();
    EXPECT_NE(screen.find(" jad?[31mRED.cod loaded\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Could not load: gone?]0;title?.cod\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\x07'), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace modhaul::testing
