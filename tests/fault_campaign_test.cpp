// A handheld that answers wrongly or goes away: every reply code at every
// step of a load, a save and a group put, and a JAD install whose
// connection drops after each number of requests. The library (through
// libmodhaul.so) must end each operation with the status the reply stands
// for, never hang, and never damage a local file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "files/testing/module_builder.h"
#include "tests/support/handheld_launcher.h"

namespace modhaul::testing {
namespace {

using Bytes = std::vector<uint8_t>;

const char* noPassword(int32_t, int32_t) { return nullptr; }

const std::string kOldContent = "a file the user had before";

// Runs the library against handhelds started in a private sandbox.
class HandheldFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    loaderDisconnect(0);
    if (handheld_) handheld_->stop();
  }

  // (Re)starts the handheld with these knobs on the sandbox's store and
  // connects to it.
  void connect(std::vector<std::string> knobs = {}) {
    loaderDisconnect(0);
    if (handheld_) handheld_->stop();
    HandheldOptions options;
    options.program = MODHAUL_HANDHELD;
    options.store = sandbox_.file("store.db");
    options.args = std::move(knobs);
    handheld_ = std::make_unique<Handheld>(sandbox_, options);
    ASSERT_TRUE(handheld_->start()) << handheld_->error();
    ASSERT_EQ(loaderConnect(0, 0, 115200, noPassword), LOADER_OK);
  }

  std::vector<std::string> installedNames() {
    std::vector<std::string> names;
    uint16_t handles[64];
    int32_t count = 0;
    EXPECT_EQ(loaderGetModuleHandles(handles, 64, &count), LOADER_OK);
    for (int32_t i = 0; i < count; ++i) {
      FileInfo info{};
      EXPECT_EQ(loaderGetModuleInfo(handles[i], &info, 0), LOADER_OK);
      names.emplace_back(info.name);
    }
    return names;
  }

  EndpointSandbox sandbox_;
  ScopedRuntimeDirectory runtimeDirectory_{sandbox_.root()};
  TempDir work_;
  std::unique_ptr<Handheld> handheld_;
};

ModuleParams named(const std::string& name, std::vector<std::string> siblings = {}) {
  ModuleParams params;
  params.name = name;
  params.siblings = std::move(siblings);
  return params;
}

// ---- Every reply code at every step ---------------------------------------

enum class Operation { kLoad, kSave, kGroupPut };

struct StepCase {
  Operation operation;
  int command;   // the request the handheld answers wrongly
  int code;      // its answer
  LoaderStatus expected;
};

std::string caseName(const ::testing::TestParamInfo<StepCase>& info) {
  static const char* const operations[] = {"Load", "Save", "GroupPut"};
  return std::string(operations[static_cast<int>(info.param.operation)]) + "_" +
         std::to_string(info.param.command) + "_answered_" + std::to_string(info.param.code);
}

// The device statuses a one-packet answer stands for.
struct CodeStatus {
  int code;
  LoaderStatus status;
};
const CodeStatus DeviceStatuses[] = {
    {0, LOADER_UNKNOWN_DEVICE_STATUS},   {'e', LOADER_UNKNOWN_DEVICE_STATUS},
    {'h', LOADER_MODULE_REJECTED},       {'i', LOADER_INVALID_HANDLE},
    {'j', LOADER_FILESYSTEM_FULL},       {'k', LOADER_MODULE_IN_USE},
    {'l', LOADER_MODULE_IN_USE},         {'m', LOADER_INCOMPATIBLE_FILE},
    {'n', LOADER_UNKNOWN_DEVICE_STATUS}, {'o', LOADER_INVALID_SIGNATURE},
    {'p', LOADER_OUT_OF_MEMORY},         {'q', LOADER_UNKNOWN_REQUEST},
    {'r', LOADER_EXCLUDED_BY_POLICY},    {'s', LOADER_REQUIRED_BY_POLICY},
    {'u', LOADER_PENDING},               {'v', LOADER_VM_NOT_RUNNING},
    {'w', LOADER_PATCH_MISMATCH},        {'x', LOADER_UNKNOWN_DEVICE_STATUS},
    {'y', LOADER_INVALID_PARAMETER},     {255, LOADER_UNKNOWN_DEVICE_STATUS},
};

std::vector<StepCase> stepCases() {
  std::vector<StepCase> cases;
  // Steps answered by one packet: the status of the answer.
  const std::pair<Operation, int> singleSteps[] = {
      {Operation::kLoad, 103}, {Operation::kLoad, 104},     {Operation::kGroupPut, 133},
      {Operation::kGroupPut, 104}, {Operation::kSave, 126},
  };
  for (const auto& [operation, command] : singleSteps) {
    for (const CodeStatus& c : DeviceStatuses) cases.push_back({operation, command, c.code, c.status});
  }
  for (const CodeStatus& c : DeviceStatuses) {
    // The sibling list: anything but 'n' or 'd' ends it as a failure. ('n'
    // would announce a packet that this handheld never sends: the wait
    // for it is the silent-handheld case.)
    if (c.code != 'n') cases.push_back({Operation::kSave, 127, c.code, LOADER_TIMEOUT});
    // The download: an empty 'n' forever gives up; any other code is refused
    // with the control packet, which makes the handheld send the piece
    // again, so the save completes. (Code 0 forever is polled for minutes
    // before it gives up: the unit tests of the download bound it.)
    if (c.code == 0) continue;
    const bool endless = c.code == 'n';
    cases.push_back({Operation::kSave, 104, c.code, endless ? LOADER_TIMEOUT : LOADER_OK});
  }
  // 'd' where a list or a download wants more: an empty list has no module
  // to save; an empty last piece leaves the image short of its size.
  cases.push_back({Operation::kSave, 127, 'd', LOADER_OUT_OF_MEMORY});
  cases.push_back({Operation::kSave, 126, 'd', LOADER_TIMEOUT});
  cases.push_back({Operation::kSave, 104, 'd', LOADER_TIMEOUT});
  return cases;
}

class ReplyCodeAtEveryStep : public HandheldFaults, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ReplyCodeAtEveryStep, EndsWithItsStatusAndKeepsLocalFiles) {
  const StepCase& c = GetParam();
  const Bytes image = buildModule(named("hello"));
  const std::string modulePath = work_.write("hello.cod", image);
  const std::string knob = std::to_string(c.command) + "=" + std::to_string(c.code);

  switch (c.operation) {
    case Operation::kLoad: {
      ASSERT_NO_FATAL_FAILURE(connect({"--answer", knob}));
      EXPECT_EQ(loaderLoadModule(modulePath.c_str(), 0, nullptr), c.expected);
      EXPECT_EQ(readFileBytes(modulePath), image);
      break;
    }
    case Operation::kGroupPut: {
      ASSERT_NO_FATAL_FAILURE(connect({"--answer", knob}));
      CodeModuleGroup* group = nullptr;
      ASSERT_EQ(loaderCreateModuleGroup("App:Maker", 0, &group), LOADER_OK);
      group->addModule("hello");
      EXPECT_EQ(loaderPutModuleGroup(group), c.expected);
      group->destroy();
      break;
    }
    case Operation::kSave: {
      ASSERT_NO_FATAL_FAILURE(connect());
      ASSERT_EQ(loaderLoadModule(modulePath.c_str(), 0, nullptr), LOADER_OK);
      ASSERT_NO_FATAL_FAILURE(connect({"--answer", knob}));
      const std::string target = work_.write("saved.cod", kOldContent);
      char name[] = "hello";
      uint16_t handle = 0;
      ASSERT_EQ(loaderGetModuleHandle(name, &handle), LOADER_OK);
      EXPECT_EQ(loaderSaveModule(handle, target.c_str(), nullptr), c.expected);
      const Bytes saved = readFileBytes(target);
      if (c.expected == LOADER_OK) {
        EXPECT_EQ(saved, image);
      } else {
        EXPECT_EQ(std::string(saved.begin(), saved.end()), kOldContent);
      }
      break;
    }
  }
  // The session is still usable for its end.
  EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReplyCodeAtEveryStep, ::testing::ValuesIn(stepCases()), caseName);

// ---- A JAD install whose connection drops ----------------------------------

TEST_F(HandheldFaults, JadInstallDroppedAfterEachRequestCount) {
  const Bytes app = buildModule(named("app"));
  const Bytes pair = buildSiblingArchive({named("pair", {"pair", "pair-1"}), named("pair-1", {"pair", "pair-1"})});
  const std::string jadText = buildJad({{"MIDlet-Name", "App"},
                                        {"MIDlet-Vendor", "Maker"},
                                        {"MIDlet-Version", "1.0"},
                                        {"QVX-COD-URL", "app.cod"},
                                        {"QVX-COD-URL-1", "pair.cod"}});
  work_.write("app.cod", app);
  work_.write("pair.cod", pair);
  const std::string jad = work_.write("app.jad", jadText);

  // Requests of the whole install: the handshake, two for each of the three
  // modules, the group list, the put and its piece; 11 drops after the last.
  for (int dropAfter = 1; dropAfter <= 11; ++dropAfter) {
    SCOPED_TRACE("dropped after " + std::to_string(dropAfter) + " requests");
    std::remove(sandbox_.file("store.db").c_str());
    ASSERT_NO_FATAL_FAILURE(connect({"--drop-after", std::to_string(dropAfter)}));
    const LoaderStatus status = loaderLoadJADFile(jad.c_str(), 0, nullptr);
    // The first module is in once its piece (request 3) was answered; the
    // install succeeds only once every module and the group went in.
    if (dropAfter < 3) {
      EXPECT_EQ(status, LOADER_JAD_NO_CODE_FILES);
    } else if (dropAfter < 10) {  // the put's piece is the tenth
      EXPECT_NE(status, LOADER_OK);
      EXPECT_NE(status, LOADER_JAD_NO_CODE_FILES);
    } else {
      EXPECT_EQ(status, LOADER_OK);
    }
    EXPECT_EQ(loaderDisconnect(0), LOADER_OK);

    EXPECT_EQ(readFileBytes(work_.file("app.cod")), app);
    EXPECT_EQ(readFileBytes(work_.file("pair.cod")), pair);
    const Bytes jadNow = readFileBytes(jad);
    EXPECT_EQ(std::string(jadNow.begin(), jadNow.end()), jadText);

    // What the handheld acknowledged is there, whole; nothing else is.
    ASSERT_NO_FATAL_FAILURE(connect());
    std::vector<std::string> expected;
    if (dropAfter >= 3) expected.push_back("app");
    if (dropAfter >= 5) expected.push_back("pair");
    EXPECT_EQ(installedNames(), expected);
  }
}

TEST_F(HandheldFaults, SaveDroppedAfterEachRequestCount) {
  ModuleParams params = named("big");
  params.codeSize = 5000;  // a download of three pieces
  const Bytes image = buildModule(params);
  ASSERT_NE(image.size() % 2040, 0u);
  const int pieces = static_cast<int>((image.size() + 2039) / 2040);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(loaderLoadModule(work_.write("big.cod", image).c_str(), 0, nullptr), LOADER_OK);

  // The handshake, the handle by name, the sibling list, the save request,
  // then one request per piece.
  const int lastPiece = 4 + pieces;
  for (int dropAfter = 1; dropAfter <= lastPiece; ++dropAfter) {
    SCOPED_TRACE("dropped after " + std::to_string(dropAfter) + " requests");
    ASSERT_NO_FATAL_FAILURE(connect({"--drop-after", std::to_string(dropAfter)}));
    const std::string target = work_.write("saved.cod", kOldContent);
    char name[] = "big";
    uint16_t handle = 0;
    const LoaderStatus found = loaderGetModuleHandle(name, &handle);
    const LoaderStatus saved = found == LOADER_OK ? loaderSaveModule(handle, target.c_str(), nullptr) : found;
    EXPECT_EQ(saved, dropAfter >= lastPiece ? LOADER_OK : LOADER_TIMEOUT);
    const Bytes now = readFileBytes(target);
    if (saved == LOADER_OK) {
      EXPECT_EQ(now, image);
    } else {
      EXPECT_EQ(std::string(now.begin(), now.end()), kOldContent);
    }
    EXPECT_EQ(loaderDisconnect(0), LOADER_OK);
  }
}

}  // namespace
}  // namespace modhaul::testing
