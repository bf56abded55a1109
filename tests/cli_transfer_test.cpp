// load, save, erase and wipe: item lines, per-item failures, quiet mode,
// manifests, the rate line, saved sibling sets and a handheld that goes
// away in the middle of a load.
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

// One item line as the terminal shows it: the label and the status word.
std::string item(const char* label, const std::string& name, const std::string& word) {
  return format(label, name.c_str()) + word + "\n";
}

// The item lines of a load as the terminal shows them: the screen up to
// "Disconnected", without the rate line, which a load prints only when it
// happens to cross a second of the clock.
std::string loadItems(const std::string& err) {
  std::string screen = screenText(err);
  screen = screen.substr(0, screen.find("Disconnected"));
  return std::regex_replace(screen, std::regex("\\d+ bytes sent at ~\\d+ bps\n$"), "");
}

class CliTransfer : public CliEndToEnd {
 protected:
  void SetUp() override { writeAppAndLibrary(); }
  std::string installed() { return tool({"dir", "-1"}).out; }
};

TEST_F(CliTransfer, LoadItemsAndProgress) {
  startHandheld();
  ToolRun r = tool({"load", "netlib.cod", path("app.cod")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(kConnected + "Loading netlib                        0 of ", 0), 0u) << r.err;
  // The terminal shows each label with its status word; the progress text
  // was erased.
  EXPECT_EQ(loadItems(r.err),
            "Connected\n" + item("Loading %-30s", "netlib", "Done") + item("Loading %-30s", "app", "Done"));
  EXPECT_EQ(installed(), "netlib\napp\n");
}

TEST_F(CliTransfer, FailingItemsAreReportedAndTheOthersGoOn) {
  startHandheld();
  writeText("broken.cod", std::string(100, 'x'));
  ToolRun r = tool({"load", "missing.cod", "broken.cod", "app.cod"});
  EXPECT_EQ(r.status, 8);  // the first failed item's status, as with -q
  EXPECT_EQ(loadItems(r.err),
            "Connected\n" + item("Loading %-30s", "missing", "Error: unable to open file") +
                item("Loading %-30s", "broken", "Error: file is not a valid Java code file") +
                item("Loading %-30s", "app", "Done"));
  EXPECT_EQ(installed(), "app\n");
}

TEST_F(CliTransfer, QuietModeEndsAtTheFirstFailure) {
  startHandheld();
  ToolRun r = tool({"-q", "load", "missing.cod", "app.cod"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(installed(), "");
  r = tool({"-q", "load", "app.cod"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(installed(), "app\n");
}

TEST_F(CliTransfer, ManifestWithWindowsLineEndsAndABlankLine) {
  startHandheld();
  writeText("list.txt", path("netlib.cod") + "\r\n\r\n" + path("app.cod") + "\r\n");
  ToolRun r = tool({"load", "@list.txt", "ignored.cod"});
  EXPECT_EQ(r.status, 8);  // the blank line's item
  EXPECT_EQ(loadItems(r.err),
            "Connected\n" + item("Loading %-30s", "netlib", "Done") + item("Loading %-30s", "", "Error: unable to open file") +
                item("Loading %-30s", "app", "Done"));
  EXPECT_EQ(installed(), "netlib\napp\n");
}

// load --changed leaves out the files whose every module the handheld
// holds with the same name, version, creation time and size; the others
// load as ever, and so do the lines of a manifest.
TEST_F(CliTransfer, LoadChangedLeavesOutWhatTheHandheldHolds) {
  startHandheld();
  std::vector<ModuleParams> members = {module("game"), module("game-1")};
  for (auto& m : members) m.siblings = {"game", "game-1"};
  writeArchive("game.cod", members);
  ASSERT_EQ(tool({"load", "netlib.cod", "app.cod", "game.cod"}).status, 0);
  writeModule("app.cod", module("app", "1.1"));
  writeText("list.txt", path("netlib.cod") + "\n" + path("game.cod") + "\n");

  ToolRun r = tool({"load", "--changed", "netlib.cod", "app.cod", "game.cod", "missing.cod"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(loadItems(r.err), "Connected\n" + item("Loading %-30s", "netlib", "Unchanged") +
                                  item("Loading %-30s", "app", "Done") + item("Loading %-30s", "game", "Unchanged") +
                                  item("Loading %-30s", "missing", "Error: unable to open file"));
  const std::string listing = tool({"dir"}).out;
  EXPECT_NE(listing.find(format("%-45s  %-15s", "app", "1.1")), std::string::npos) << listing;
  r = tool({"load", "--changed", "@list.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(loadItems(r.err), "Connected\n" + item("Loading %-30s", "netlib", "Unchanged") +
                                  item("Loading %-30s", "game", "Unchanged"));
  r = tool({"-q", "load", "--changed", "app.cod"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // A JAD is left out only as a whole: its module files and the group its
  // load puts must all be on the handheld as they stand.
  writeText("app.jad", "MIDlet-Name: App\r\nMIDlet-Vendor: Tests\r\nQVX-COD-URL: app.cod\r\n");
  ASSERT_EQ(tool({"load", "app.jad"}).status, 0);
  const std::string unchangedJad = "Connected\nLoading app.jad\nUnchanged\n";  // the screen keeps no trailing blanks
  r = tool({"load", "--changed", "app.jad"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(loadItems(r.err), unchangedJad);
  EXPECT_EQ(r.out, "");  // nothing loaded: no " app.cod loaded"
  writeText("app.jad", "MIDlet-Name: App\r\nMIDlet-Vendor: Tests\r\nMIDlet-Version: 2\r\nQVX-COD-URL: app.cod\r\n");
  r = tool({"load", "--changed", "app.jad"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " app.cod loaded\n");  // the group differs
  EXPECT_EQ(loadItems(tool({"load", "--changed", "app.jad"}).err), unchangedJad);

  r = tool({"load", "--changed"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << r.err;
}

// A file that cannot be compared (here: the handheld does not answer the
// module information request) is loaded, not left out and not failed; a
// dry run cannot tell, so it fails with what the comparison met.
TEST_F(CliTransfer, LoadChangedLoadsWhatItCannotCompare) {
  startHandheld({"--unknown", "125"});
  ToolRun r = tool({"load", "--changed", "--dry-run", "app.cod"});
  EXPECT_EQ(r.status, 0);  // not installed: no module information needed
  EXPECT_EQ(loadItems(r.err), "Connected\n" + item("Checking %-30s", "app", "Changed"));
  ASSERT_EQ(tool({"load", "app.cod"}).status, 0);
  r = tool({"load", "--changed", "--dry-run", "app.cod"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(loadItems(r.err).rfind("Connected\n" + format("Checking %-30s", "app") + "Error: ", 0), 0u) << r.err;
  for (int round = 0; round < 2; ++round) {
    r = tool({"load", "--changed", "app.cod"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(loadItems(r.err), "Connected\n" + item("Loading %-30s", "app", "Done"));
  }
}

// load --changed --dry-run compares as load --changed does and sends
// nothing: a file that differs ends in "Changed" and stays as the handheld
// holds it, a JAD is compared as a whole.
TEST_F(CliTransfer, LoadChangedDryRunOnlyCompares) {
  startHandheld();
  ASSERT_EQ(tool({"load", "netlib.cod", "app.cod"}).status, 0);
  writeText("app.jad", "MIDlet-Name: App\r\nMIDlet-Vendor: Tests\r\nQVX-COD-URL: app.cod\r\n");
  ASSERT_EQ(tool({"load", "app.jad"}).status, 0);
  writeModule("app.cod", module("app", "1.1"));
  writeText("list.txt", path("netlib.cod") + "\n" + path("app.cod") + "\n");
  const std::string before = tool({"dir"}).out;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string items;
  };
  const Case cases[] = {
      {{"load", "--changed", "--dry-run", "netlib.cod", "app.cod", "missing.cod"},
       8,
       item("Checking %-30s", "netlib", "Unchanged") + item("Checking %-30s", "app", "Changed") +
           item("Checking %-30s", "missing", "Error: unable to open file")},
      {{"load", "--dry-run", "--changed", "@list.txt"},
       0,
       item("Checking %-30s", "netlib", "Unchanged") + item("Checking %-30s", "app", "Changed")},
      {{"load", "--changed", "--dry-run", "app.jad"}, 0, item("Checking %-30s", "app.jad", "Changed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(loadItems(r.err), "Connected\n" + c.items);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(tool({"dir"}).out, before);

  // Refused before anything is sent: --dry-run without --changed, and
  // either option after the files, which would else load the files before
  // it whole (or, after a manifest, be ignored).
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"load", "--dry-run", "app.cod"}, "Error: load --dry-run needs --changed\n"},
      {{"load", "--changed", "app.cod", "--dry-run"}, "Error: load --dry-run goes before the files\n"},
      {{"load", "--changed", "@list.txt", "--dry-run"}, "Error: load --dry-run goes before the files\n"},
      {{"load", "app.cod", "--changed", "--dry-run"}, "Error: load --changed goes before the files\n"},
      {{"load", "app.cod", "--changed"}, "Error: load --changed goes before the files\n"},
      {{"load", "@list.txt", "--changed"}, "Error: load --changed goes before the files\n"},
  };
  for (const auto& [args, error] : refused) {
    ToolRun r = tool(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, error);
  }
  EXPECT_EQ(tool({"dir"}).out, before);
}

// A manifest is text: a line holding a NUL byte ends the load with an error
// (a path would be cut short there), after the lines before it were loaded.
// A module file named as a manifest and /dev/zero (which never ends) are the
// usual ways to get one.
TEST_F(CliTransfer, AManifestWithANulByteEndsTheLoad) {
  startHandheld();
  writeText("nul.txt", path("netlib.cod") + "\n" + path("app") + std::string(1, '\0') + ".cod\n" + path("app.cod") + "\n");
  struct Case {
    std::string manifest;
    std::string error;
    std::string installed;
  };
  const Case cases[] = {
      {"nul.txt", "Error: manifest nul.txt is not a text file: line 2 holds a NUL byte\n", "netlib\n"},
      {path("app.cod"), "Error: manifest " + path("app.cod") + " is not a text file: line 1 holds a NUL byte\n", ""},
      {"/dev/zero", "Error: manifest /dev/zero is not a text file: line 1 holds a NUL byte\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    tool({"wipe", "-a"});
    ToolRun r = tool({"load", "@" + c.manifest}, std::nullopt, 10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(installed(), c.installed);
  }
  // The line is counted as the file's lines are, also after a line longer
  // than the tool reads at once.
  writeText("long.txt", path(std::string(300, 'x')) + "\n" + std::string(1, '\0') + "\n");
  ToolRun r = tool({"load", "@long.txt"}, std::nullopt, 10000);
  EXPECT_NE(r.err.find("Error: manifest long.txt is not a text file: line 2 holds a NUL byte\n"), std::string::npos)
      << r.err;
}

// Local files that cannot be read as such end with an error, never wait
// and never pass for a success: a FIFO as a module file or JAD (opening it
// would wait for a writer), a directory as a manifest.
TEST_F(CliTransfer, FifosAndDirectoriesGivenAsFilesEndWithAnError) {
  startHandheld();
  ASSERT_EQ(mkfifo(path("pipe.cod").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("pipe.jad").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("list.d").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"load", "pipe.cod"}, 8},
      {{"load", "pipe.jad"}, 8},
      {{"info", "pipe.cod"}, 8},
      {{"siblinginfo", "pipe.cod"}, 8},
      {{"load", "@list.d"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ToolRun r = tool(c.args, std::nullopt, 10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  EXPECT_NE(tool({"load", "@list.d"}).err.find("Error: cannot read manifest list.d: Is a directory\n"),
            std::string::npos);
  EXPECT_EQ(installed(), "");
}

TEST_F(CliTransfer, RateLineOfASlowLoad) {
  // Every reply waits 400 ms: the load takes more than a second.
  startHandheld({"--delay", "400"});
  ModuleParams big = module("big");
  big.codeSize = 5000;
  size_t size = buildModule(big).size();
  writeModule("big.cod", big);
  ToolRun r = tool({"load", "big.cod"});
  EXPECT_EQ(r.status, 0);
  std::smatch m;
  std::string screen = screenText(r.err);
  ASSERT_TRUE(std::regex_search(screen, m, std::regex("\n(\\d+) bytes sent at ~(\\d+) bps\nDisconnected\n$"))) << screen;
  EXPECT_EQ(std::stoul(m[1]), size);
  long rate = std::stol(m[2]);
  bool whole = false;  // the rate is the bits over a whole number of seconds
  for (long seconds = 1; seconds < 60; ++seconds) whole |= rate == static_cast<long>(size * 8) / seconds;
  EXPECT_TRUE(whole) << rate;

  // A dry run sends nothing and has no rate line, however long it takes
  // (four replies before the comparison ends: over a second).
  r = tool({"load", "--changed", "--dry-run", "big.cod"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(screenText(r.err), "Connected\n" + item("Checking %-30s", "big", "Unchanged") + "Disconnected\n");
}

TEST_F(CliTransfer, JadLoadPutsProgressOnItsOwnLine) {
  startHandheld();
  writeText("app.JAD",
            "MIDlet-Name: App\r\nMIDlet-Vendor: Tests\r\nMIDlet-Version: 1.0\r\nQVX-COD-URL: app.cod\r\n"
            "QVX-COD-URL-1: netlib.cod\r\n");
  ToolRun r = tool({"load", "app.JAD"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(kConnected + format("Loading %-30s\n", "app.JAD"), 0), 0u) << r.err;
  EXPECT_NE(screenText(r.err).find("\nDone\n"), std::string::npos) << screenText(r.err);
}

TEST_F(CliTransfer, JadAndGroupForms) {
  startHandheld();
  writeText("app.jad",
            "MIDlet-Name: App\r\nMIDlet-Vendor: Tests\r\nMIDlet-Version: 1.0\r\nQVX-COD-URL: app.cod\r\n"
            "QVX-COD-URL-1: netlib.cod\r\n");
  ASSERT_EQ(tool({"load", "app.jad"}).status, 0);
  const std::string group = "App:Tests";  // the group a JAD load makes: name and vendor
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"save", "app.jad"}, format("Saving %-30s", "app.jad") + "Done\n"},
      {{"save", "-G", group}, format("Saving group %-30s ", group.c_str()) + "Done\n"},
      {{"erase", "app.jad"}, format("Erasing %-30s", "app.jad") + "Done\n"},
      {{"erase", "-g", group}, format("Erasing group %-30s ", group.c_str()) + "Error: invalid handle\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.line.find("Error: invalid handle") == std::string::npos ? 0 : 15) << c.args[1];
    EXPECT_EQ(screenText(r.err), "Connected\n" + c.line + "Disconnected\n") << c.args[1];
  }
  EXPECT_EQ(installed(), "");
  EXPECT_EQ(tool({"-q", "erase", "-g", group}).status, 15);
}

TEST_F(CliTransfer, SaveWritesModulesAndSiblingSets) {
  startHandheld();
  std::vector<ModuleParams> members = {module("game"), module("game-1"), module("game-2")};
  for (auto& m : members) m.siblings = {"game", "game-1", "game-2"};
  writeArchive("game-in.cod", members);
  ASSERT_EQ(tool({"load", "app.cod", "game-in.cod"}).status, 0);
  const std::vector<uint8_t> original = readFileBytes(path("app.cod"));
  ToolRun r = tool({"save", "app", "game.cod"});
  EXPECT_EQ(r.status, 0);
  std::string screen = screenText(r.err);
  EXPECT_EQ(screen, "Connected\n" + item("Saving %-30s", "app", "Done") + item("Saving %-30s", "game.cod", "Done") +
                        "Disconnected\n");
  // A plain module comes back byte for byte.
  EXPECT_EQ(readFileBytes(path("app.cod")), original);
  // The saved set is a sibling archive that unzip accepts and the tool reads.
  ProcessResult unzip = runProcess("/usr/bin/unzip", {"-t", path("game.cod")});
  if (unzip.started && unzip.exitCode != 127) {
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out << unzip.err;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  }
  ToolRun info = tool({"siblinginfo", "game.cod"});
  EXPECT_NE(info.out.find(format("%-45s  %-8s  %-12d", "game.cod", "Yes", 3)), std::string::npos) << info.out;
}

// save --all-modules backs a handheld up: each module (a sibling set as
// one archive) into <name>.cod, which loads back into the same modules. A
// name that would lead out of the folder is a failed item; the rest go on.
TEST_F(CliTransfer, SaveAllModulesBacksUpEveryModule) {
  startHandheld();
  std::vector<ModuleParams> members = {module("game"), module("game-1"), module("game-2")};
  for (auto& m : members) m.siblings = {"game", "game-1", "game-2"};
  writeArchive("game-in.cod", members);
  writeModule("evil.cod", module("../outside"));
  ASSERT_EQ(tool({"load", "netlib.cod", "app.cod", "game-in.cod", "evil.cod"}).status, 0);
  const std::string before = tool({"dir", "-s"}).out;

  ToolRun r = tool({"--into=backup", "save", "--all-modules"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(screenText(r.err), "Connected\n" + item("Saving %-30s", "netlib", "Done") +
                                   item("Saving %-30s", "app", "Done") + item("Saving %-30s", "game", "Done") +
                                   item("Saving %-30s", "../outside", "Error: unable to open file") +
                                   "Disconnected\n");
  EXPECT_EQ(readFileBytes(path("backup/netlib.cod")), readFileBytes(path("netlib.cod")));
  struct stat st {};
  EXPECT_NE(stat(path("outside.cod").c_str(), &st), 0);

  // Erased and loaded back from the backup, the handheld lists the same
  // modules (the one left out aside).
  ASSERT_EQ(tool({"erase", "netlib", "app", "game", "../outside"}).status, 0);
  ASSERT_EQ(tool({"load", "backup/netlib.cod", "backup/app.cod", "backup/game.cod", "evil.cod"}).status, 0);
  EXPECT_EQ(tool({"dir", "-s"}).out, before);

  EXPECT_EQ(tool({"save", "--all-modules", "app"}).status, 255);
  ToolRun json = tool({"--json", "--into=again", "save", "--all-modules"});
  EXPECT_NE(json.out.find("\"name\": \"../outside\",\n      \"status\": 8"), std::string::npos) << json.out;
}

// Where two module names lead to one file (a folder that ignores case, as
// a FAT stick or a network share does, opens "app.cod" as "App.cod"; here a
// link stands in for it), the second module is a failed item: the file
// keeps the first one, instead of both lines saying Done over a backup
// that holds one of them. A file from before the run is replaced as ever.
TEST_F(CliTransfer, SaveAllModulesNeverWritesOneFileTwice) {
  startHandheld();
  writeModule("upper.cod", module("App"));
  writeModule("lower.cod", module("app"));
  ASSERT_EQ(tool({"load", "upper.cod", "lower.cod", "netlib.cod"}).status, 0);
  ASSERT_EQ(mkdir(path("backup").c_str(), 0755), 0);
  ASSERT_EQ(symlink("App.cod", path("backup/app.cod").c_str()), 0);
  writeText("backup/netlib.cod", "an older backup");

  ToolRun r = tool({"--into=backup", "save", "--all-modules"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(screenText(r.err), "Connected\n" + item("Saving %-30s", "App", "Done") +
                                   item("Saving %-30s", "app", "Error: unable to open file") +
                                   "app.cod is the file saved for App above: this folder does not tell "
                                   "their names apart\n" +
                                   item("Saving %-30s", "netlib", "Done") + "Disconnected\n");
  EXPECT_EQ(readFileBytes(path("backup/App.cod")), readFileBytes(path("upper.cod")));
  EXPECT_EQ(readFileBytes(path("backup/netlib.cod")), readFileBytes(path("netlib.cod")));
}

TEST_F(CliTransfer, SaveOfAnUnknownModuleEndsTheProcess) {
  startHandheld();
  ToolRun r = tool({"save", "nosuch", "app"});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.err, kConnected + format("Saving %-30s", "nosuch") + "Error: invalid handle\n");
}

TEST_F(CliTransfer, EraseForms) {
  startHandheld();
  ASSERT_EQ(tool({"load", "netlib.cod", "app.cod"}).status, 0);
  ToolRun r = tool({"erase", "-x", "app.cod", "nosuch"});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(screenText(r.err), "Connected\n" + item("Erasing %-30s ", "app", "Done") +
                                   item("Erasing %-30s ", "nosuch", "Error: invalid handle") + "Disconnected\n");
  EXPECT_EQ(installed(), "netlib\n");
  EXPECT_EQ(tool({"-q", "erase", "nosuch", "netlib"}).status, 15);
  EXPECT_EQ(installed(), "netlib\n");
}

TEST_F(CliTransfer, EraseOfAModuleInUseNeedsForce) {
  startHandheld({"--in-use", "app"});
  ASSERT_EQ(tool({"load", "app.cod"}).status, 0);
  ToolRun r = tool({"erase", "app"});
  EXPECT_EQ(r.status, 16);
  EXPECT_EQ(screenText(r.err), "Connected\n" + item("Erasing %-30s ", "app", "Error: module is in use") + "Disconnected\n");
  r = tool({"erase", "-F", "app"});
  EXPECT_EQ(r.status, 0);
  std::string screen = screenText(r.err);
  EXPECT_TRUE(screen == "Connected\n" + item("Erasing %-30s ", "app", "Done") + "Disconnected\n" ||
              screen == "Connected\n" + item("Erasing %-30s ", "app", "Pending") + "Disconnected\n")
      << screen;
}

TEST_F(CliTransfer, WipeForms) {
  startHandheld();
  ASSERT_EQ(tool({"load", "netlib.cod", "app.cod"}).status, 0);
  ToolRun r = tool({"wipe", "-z"});  // connects, deletes nothing
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kConnected + kDisconnected);
  EXPECT_EQ(installed(), "netlib\napp\n");
  EXPECT_EQ(tool({"wipe", "-f"}).status, 0);
  EXPECT_EQ(installed(), "netlib\napp\n");
  EXPECT_EQ(tool({"wipe", "-A"}).status, 0);
  EXPECT_EQ(installed(), "");
  ASSERT_EQ(tool({"load", "app.cod"}).status, 0);
  EXPECT_EQ(tool({"wipe"}).status, 0);
  EXPECT_EQ(installed(), "");
}

TEST_F(CliTransfer, WipeFailureReportsTheCombinedStatus) {
  // 107 answered 'k' (16), 106 answered 'j' (13): 16 | 13 = 29.
  startHandheld({"--answer", "107=k", "--answer", "106=j"});
  ToolRun r = tool({"wipe"});
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(r.err, kConnected + "Error: invalid password\n");
  r = tool({"wipe", "-a"});
  EXPECT_EQ(r.status, 13);
  EXPECT_EQ(r.err, kConnected + "Error: device filesystem is full\n");
}

TEST_F(CliTransfer, HandheldKilledDuringALoadEndsTheItem) {
  Handheld& handheld = startHandheld({"--delay", "200"});
  ModuleParams big = module("big");
  big.codeSize = 60000;
  writeModule("big.cod", big);
  auto run = startTool({"load", "big.cod", "app.cod"});
  // Wait until pieces are on their way, then take the handheld away.
  for (int i = 0; i < 200 && run->err().find("2040 of") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(run->err().find("2040 of"), std::string::npos) << run->err();
  handheld.kill();
  ASSERT_TRUE(run->wait(30000)) << "Modhaul hangs after the handheld went away";
  EXPECT_NE(run->exitCode(), 0);  // the failed items' status
  std::string screen = screenText(run->err());
  // Both items fail on their own lines (library debug texts may come in
  // between), and the process ends normally.
  size_t first = screen.find("Loading big ");
  size_t second = screen.find("Loading app ");
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(second, std::string::npos) << screen;
  EXPECT_NE(screen.substr(first, second - first).find("Error: "), std::string::npos) << screen;
  EXPECT_NE(screen.substr(second).find("Error: "), std::string::npos) << screen;
  EXPECT_EQ(screen.substr(screen.size() - kDisconnected.size()), kDisconnected);
}

}  // namespace
}  // namespace modhaul::testing
