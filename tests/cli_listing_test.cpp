// dir, info and siblinginfo against real module files and a virtual
// handheld.
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

// Columns of 45, 15, 8 and 24 characters with two blanks between, the widths row() fills; 24 is
// the length of kBuiltTime.
const std::string kHeading = "Name                                           Version          Size      Created\n";
const std::string kRule = "---------------------------------------------  ---------------  --------  ------------------------\n";
const std::string kSiblingHeading =
    "Name                                           Sibling?  Num Siblings  Hash                                      "
    "Offset     Length\n";
const std::string kSiblingRule =
    "---------------------------------------------  --------  ------------  ----------------------------------------  "
    "---------  ---------\n";
// Dependency names are indented by twelve blanks; a module without dependencies shows this line of
// blanks alone.
const std::string kNoNames = "            \n";

// Every row carries kBuiltTime, since the fixture's modules use the default creation time and runs
// get TZ=UTC.
std::string row(const std::string& name, const std::string& version, size_t size) {
  return format("%-45s  %-15s  %-8zu  %s\n", name.c_str(), version.c_str(), size, kBuiltTime);
}

class CliListing : public CliEndToEnd {
 protected:
  void SetUp() override {
    writeAppAndLibrary();
    // Sizes come from the written files, so expectations follow whatever the builder produces.
    libSize_ = readFileBytes(path("netlib.cod")).size();
    appSize_ = readFileBytes(path("app.cod")).size();
  }
  size_t libSize_ = 0;
  size_t appSize_ = 0;
};

TEST_F(CliListing, DirOnAnEmptyHandheld) {
  startHandheld();
  ToolRun r = tool({"dir"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeading + kRule + kRule + "0 modules; 0 bytes total\n");
  EXPECT_EQ(r.err, kConnected + kDisconnected);
}

// A full disk, and standard output closed: the results must not go into the
// handheld's connection, which would take the free descriptor.
TEST_F(CliListing, ResultsThatCannotBeWrittenAreAnError) {
  startHandheld();
  // info reads only local files, so its cases expect no connect or disconnect lines; with -q the
  // echo of the arguments still fails to write, giving the same status with empty error output.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string redirect = ">/dev/full";
  } cases[] = {
      {{"dir"}, kConnected + kDisconnected + "Error: unable to write standard output\n"},
      {{"info", path("app.cod")}, "Error: unable to write standard output\n"},
      {{"-q", "info", path("app.cod")}, ""},  // the echo goes out even in quiet mode
      {{"dir"}, kConnected + kDisconnected + "Error: unable to write standard output\n", ">&-"},
      {{"deviceinfo"}, kConnected + kDisconnected + "Error: unable to write standard output\n", ">&-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    // sh execs the tool ($0) with the redirect applied, so the exit code is the tool's. This
    // bypasses tool(), hence the absolute app.cod path and the environment without TZ.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, MODHAUL_TOOL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = runProcess("/bin/sh", args, sandbox_.environment());
    // 254 in every case, whether writes fail on /dev/full or descriptor 1 is closed.
    EXPECT_EQ(r.exitCode, 254) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST_F(CliListing, DirForms) {
  startHandheld();
  ASSERT_EQ(tool({"load", "netlib.cod", "app.cod"}).status, 0);
  const std::string lib = row("netlib", "2.1", libSize_);
  const std::string app = row("app", "1.0", appSize_);
  const std::string total = format("2 modules; %zu bytes total\n", libSize_ + appSize_);
  // The cases show that the command name matches in any case (DIR), that -S prints the plain
  // table, and that -d adds a Depends on block under each row.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"dir"}, kHeading + kRule + lib + app + kRule + total},
      {{"DIR", "-1"}, "netlib\napp\n"},
      {{"dir", "-d"},
       kHeading + kRule + lib + "Depends on:\n" + kNoNames + app + "Depends on:\n            netlib\n" + kRule + total},
      {{"dir", "-S"}, kHeading + kRule + lib + app + kRule + total},
      {{"dir", "-1", "-d"}, "netlib\nDepends on:\n" + kNoNames + "app\nDepends on:\n            netlib\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, kConnected + kDisconnected);
  }
  // -v: the handle in front of each row, the flags before the time.
  ToolRun r = tool({"dir", "-v"});
  // The leading blank finds the name column right after the handle, whatever the handle's value.
  EXPECT_NE(r.out.find(format(" %-45s  %-15s  %-8zu  ", "app", "1.0", appSize_)), std::string::npos) << r.out;
}

TEST_F(CliListing, DirListsSiblingSets) {
  startHandheld();
  std::vector<ModuleParams> members;
  for (const char* name : {"game", "game-1", "game-2"}) {
    ModuleParams m = module(name, "1.2");
    m.siblings = {"game", "game-1", "game-2"};
    members.push_back(m);
  }
  writeArchive("game.cod", members);
  ASSERT_EQ(tool({"load", "game.cod"}).status, 0);
  ToolRun top = tool({"dir", "-1"});
  ASSERT_NE(top.out, "");
  ToolRun r = tool({"dir", "-s", "-1"});
  EXPECT_EQ(r.status, 0);
  // Every module of the handle list shows its whole set.
  std::string expected;
  // One copy of the whole set for each newline-ended line of the plain listing: three lines there
  // mean nine expected lines.
  for (size_t at = 0; at < top.out.size(); at = top.out.find('\n', at) + 1) expected += "game\ngame-1\ngame-2\n";
  EXPECT_EQ(r.out, expected);
}

// A handheld holds up to 65535 modules and groups; the listing shows them
// all, past the 4096 that its handle list used to take.
TEST_F(CliListing, DirListsAHandheldWithMoreThan4096Modules) {
  startHandheld();
  // 4100 is just past 4096; the %04d names m0000 to m4099 are also the load order that dir -1 is
  // expected to print.
  constexpr int kModules = 4100;
  std::string manifest;
  std::string names;
  for (int i = 0; i < kModules; ++i) {
    const std::string name = format("m%04d", i);
    // writeModule returns each file's path; the manifest holds one path per line and is loaded
    // through @all.txt.
    manifest += writeModule(name + ".cod", module(name)) + "\n";
    names += name + "\n";
  }
  writeText("all.txt", manifest);
  ToolRun load = tool({"-q", "load", "@all.txt"});
  ASSERT_EQ(load.status, 0) << load.err;
  ToolRun r = tool({"dir", "-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, names);
}

TEST_F(CliListing, DirGroups) {
  startHandheld();
  ASSERT_EQ(tool({"load", "netlib.cod", "app.cod"}).status, 0);
  // The summary below lists only the two module names, in the order given, and not the trailing
  // k=v argument.
  ASSERT_EQ(tool({"creategroup", "suite", "The suite", "app", "netlib", "k=v"}).status, 0);
  const std::string rule = "---------------------------------------------\n";
  const std::string summary = "Name: suite\nModules:\n\tapp\n\tnetlib\n";
  // Naming a group twice prints it twice, and -d adds a Dependencies: line to each summary.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"dir", "-g"}, rule + summary + rule},
      {{"dir", "-g", "suite"}, rule + summary + rule},
      {{"dir", "-d", "-g", "suite", "suite"}, rule + summary + "Dependencies:\n" + rule + summary + "Dependencies:\n" + rule},
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
  ToolRun r = tool({"dir", "-g", "nosuchgroup"});
  EXPECT_NE(r.status, 0);
  // An unknown group leaves only the opening rule on standard output and a non-zero status, with
  // an error right after the connect text.
  EXPECT_EQ(r.out, rule);
  EXPECT_EQ(r.err.rfind(kConnected + "Error: ", 0), 0u) << r.err;
}

TEST_F(CliListing, InfoRowsAndEchoes) {
  writeText("broken.cod", "not a module at all, just text that is long enough to be read");
  // info echoes each argument, flags included, on a line of its own before the table. -1 drops the
  // heading, a failing file gets a row with its name and the reason, and -p with flag 4 unset
  // lists no rows.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status = 0;  // of the first file that failed
  } cases[] = {
      {{"info", "app.cod"}, "app.cod\n" + kHeading + kRule + row("app", "1.0", appSize_) + kRule},
      {{"info", "-1", "app.cod"}, "-1\napp.cod\n" + row("app", "1.0", appSize_) + kRule},
      {{"info", "-x", "app.cod"}, "-x\napp.cod\n" + kHeading + kRule + row("app", "1.0", appSize_) + kRule},
      {{"info", "-D", "app.cod", "netlib.cod"},
       "-D\napp.cod\n" + kHeading + kRule + row("app", "1.0", appSize_) + "Depends on:\n            netlib\n" +
           row("netlib", "2.1", libSize_) + "Depends on:\n" + kNoNames + kRule},
      {{"info", "missing.cod", "app.cod"},
       "missing.cod\n" + kHeading + kRule + format("%-45s  %s\n", "missing.cod", "unable to open file") +
           row("app", "1.0", appSize_) + kRule,
       8},
      {{"info", "broken.cod"},
       "broken.cod\n" + kHeading + kRule + format("%-45s  %s\n", "broken.cod", "file is not a valid Java code file") +
           kRule,
       10},
      {{"info", "-p", "app.cod"}, "-p\napp.cod\n" + kHeading + kRule + kRule},  // flag 4 not set
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    // The status is that of the first file that failed: 8 for a missing file, 10 for one that is
    // not a module.
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "");
  }
  ToolRun r = tool({"info", "-v", "app.cod"});
  // -v widens the heading with code, data, literal data, class and flag columns; only the
  // heading's start and the closing rule are checked.
  EXPECT_EQ(r.out.rfind("-v\napp.cod\nName                                           Version          Code      Data      "
                        "Literal Data  Classes  Size      Flags  Created\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - kRule.size()), kRule);
}

TEST_F(CliListing, SiblingInfo) {
  std::vector<ModuleParams> members = {module("game"), module("game-1"), module("game-2")};
  for (auto& m : members) m.siblings = {"game", "game-1", "game-2"};
  writeArchive("game.cod", members);
  ToolRun r = tool({"siblinginfo", "app.cod", "game.cod", "missing.cod", "netlib.cod"});
  EXPECT_EQ(r.status, 8);  // the missing file's status
  EXPECT_EQ(r.err, "");
  // Heading, the single module, the archive and its three members; the
  // missing file ends the table quietly.
  std::vector<std::string> lines;
  // Splits the output into lines that keep their "\n".
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at + 1));
  }
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], kSiblingHeading);
  EXPECT_EQ(lines[1], kSiblingRule);
  // A plain module's row is 45 + 2 + 8 + 2 + 12 + 2 = 71 characters, then a 40-digit lowercase hex
  // hash and "\n", 112 in all. The first non-hex character from 71 on is therefore the newline at
  // 111.
  EXPECT_EQ(lines[2].substr(0, 71), format("%-45s  %-8s  %-12s  ", "app.cod", "No", ""));
  EXPECT_EQ(lines[2].size(), 71u + 40u + 1u);
  EXPECT_EQ(lines[2].find_first_not_of("0123456789abcdef", 71), 111u);
  // The archive's own row says Yes with 3 siblings and leaves the hash empty.
  EXPECT_EQ(lines[3], format("%-45s  %-8s  %-12d  \n", "game.cod", "Yes", 3));
  // Members are indented by three blanks; the first carries the file name, the others get -1 and
  // -2 appended.
  EXPECT_EQ(lines[4].substr(0, 71), format("%-45s  %-8s  %-12s  ", "   game.cod", "No", ""));
  EXPECT_EQ(lines[5].substr(0, 14), "   game.cod-1 ");
  EXPECT_EQ(lines[6].substr(0, 14), "   game.cod-2 ");
  EXPECT_EQ(lines[7], kSiblingRule);
  // Without arguments: heading and two rules.
  EXPECT_EQ(tool({"siblinginfo"}).out, kSiblingHeading + kSiblingRule + kSiblingRule);
}

TEST_F(CliListing, QuietModeSilencesTablesButNotEchoes) {
  startHandheld();
  // Quiet mode drops even the connect and disconnect lines.
  ToolRun r = tool({"-q", "dir"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The echoed arguments still appear, but the table does not.
  r = tool({"-q", "info", "-d", "app.cod"});
  EXPECT_EQ(r.out, "-d\napp.cod\n");
}

}  // namespace
}  // namespace modhaul::testing
