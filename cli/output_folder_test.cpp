#include "cli/output_folder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace modhaul::cli {
namespace {

// Run on several handhelds, each writes into its own folder: only a file
// named outside that folder would be written by all of them.
TEST(OutputFolder, FilesOutsideTheFolderOfEachRun) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* outside;  // the argument found, or null
  } cases[] = {
      {"screenshot", {"primary", "s.bmp"}, nullptr},
      {"screenshot", {"shots/s.png"}, nullptr},
      {"screenshot", {"primary", "..s.bmp"}, nullptr},
      {"screenshot", {"primary", "/tmp/s.bmp"}, "/tmp/s.bmp"},
      {"screenshot", {"/tmp/s.bmp"}, "/tmp/s.bmp"},
      {"screenshot", {"primary", "../s.bmp"}, "../s.bmp"},
      {"SCREENSHOT", {"primary", "a/../../s.bmp"}, "a/../../s.bmp"},
      {"screenshot", {"primary", "a/.."}, "a/.."},
      {"screenshot", {}, nullptr},
      {"save", {"app", "game.cod"}, nullptr},
      {"save", {"app", "/tmp/game"}, "/tmp/game"},
      {"Save", {"../app"}, "../app"},
      {"save", {"-g", "/tmp/group"}, nullptr},  // module names come from the handheld
      {"save", {"/tmp/app.jad"}, nullptr},      // a JAD is read; its references are its own
      {"save", {}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> copies = c.args;
    std::vector<char*> args;
    for (std::string& a : copies) args.push_back(a.data());
    const char* found = fileOutsideFolder(c.command, static_cast<int>(args.size()), args.data());
    SCOPED_TRACE(std::string(c.command) + " " + (c.args.empty() ? "" : c.args.back()));
    if (c.outside == nullptr) {
      EXPECT_EQ(found, nullptr) << found;
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.outside);
    }
  }
}

}  // namespace
}  // namespace modhaul::cli
