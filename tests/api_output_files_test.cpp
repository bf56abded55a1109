// The VM dump file of loaderJavaDump follows the rule of every written
// file (as the tool's saves and bitmaps do): a symbolic link stays a link
// to the replaced file, a replaced file keeps its mode, a directory gives 8,
// and a dump that fails leaves the old file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "api/modhaul.h"
#include "files/testing/module_builder.h"
#include "tests/support/handheld_launcher.h"
#include "tests/support/process.h"

namespace modhaul::testing {
namespace {

const char* noPassword(int32_t, int32_t) { return nullptr; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class ApiOutputFiles : public ::testing::Test {
 protected:
  void start(std::vector<std::string> knobs = {}) {
    HandheldOptions options;
    options.program = MODHAUL_HANDHELD;
    options.store = ":memory:";
    options.args = std::move(knobs);
    handheld_ = std::make_unique<Handheld>(sandbox_, options);
    ASSERT_TRUE(handheld_->start()) << handheld_->error();
    ASSERT_EQ(loaderConnect(3, 0, 115200, noPassword), LOADER_OK);
  }
  void TearDown() override {
    loaderDisconnect(0);
    if (handheld_) handheld_->stop();
  }

  EndpointSandbox sandbox_;
  ScopedRuntimeDirectory runtimeDirectory_{sandbox_};
  TempDir work_;
  std::unique_ptr<Handheld> handheld_;
};

TEST_F(ApiOutputFiles, VmDumpThroughALinkIntoAFileThatKeepsItsMode) {
  start();
  const std::string real = work_.write("real.dmp", std::string("old"));
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const std::string link = work_.file("vm.dmp");
  ASSERT_EQ(::symlink("real.dmp", link.c_str()), 0);
  ASSERT_EQ(loaderJavaDump(link.c_str()), LOADER_OK);
  EXPECT_TRUE(S_ISLNK(modeOf(link)));
  EXPECT_EQ(modeOf(real) & 07777, 0640u);
  EXPECT_GT(readFileBytes(real).size(), 3u);

  const std::string directory = work_.file("adir");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  EXPECT_EQ(loaderJavaDump(directory.c_str()), LOADER_UNABLE_TO_OPEN_FILE);
}

TEST_F(ApiOutputFiles, FailedVmDumpLeavesTheOldFile) {
  start({"--answer", "147=y"});
  const std::string old = work_.write("vm.dmp", std::string("old"));
  EXPECT_EQ(loaderJavaDump(old.c_str()), LOADER_INVALID_PARAMETER);
  EXPECT_EQ(readFileBytes(old), std::vector<uint8_t>({'o', 'l', 'd'}));
  EXPECT_EQ(std::string(), [&] {  // no temporary file beside it
    ProcessResult ls = runProcess("/bin/ls", {"-A", work_.path()});
    return ls.out == "vm.dmp\n" ? std::string() : ls.out;
  }());
}

}  // namespace
}  // namespace modhaul::testing
