// The library's exported functions (through libmodhaul.so) against a real
// virtual handheld: whole operations end to end, without the front end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "files/testing/module_builder.h"
#include "tests/support/handheld_launcher.h"

namespace modhaul::testing {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// Password callback for loaderConnect that answers every request with null, so no password is ever
// offered; the handheld started in SetUp must open its channel without one.
const char* noPassword(int32_t, int32_t) { return nullptr; }

// Only the name and the sibling list are set and everything else keeps the ModuleParams defaults,
// so two calls with the same arguments build byte-identical modules. The save checks rely on this
// when they compare a saved file with a freshly built module.
ModuleParams named(const std::string& name, std::vector<std::string> siblings = {}) {
  ModuleParams params;
  params.name = name;
  params.siblings = std::move(siblings);
  return params;
}

// Each test gets its own virtual handheld with an in-memory store, already connected when the test
// body runs and disconnected afterwards, so nothing loaded in one test is seen by another.
class ApiWithHandheld : public ::testing::Test {
 protected:
  // An ASSERT failing here ends the test before its body runs, so no test body ever runs against a
  // handheld that did not start or a library that did not connect.
  void SetUp() override {
    HandheldOptions options;
    options.program = MODHAUL_HANDHELD;
    options.store = ":memory:";
    handheld_ = std::make_unique<Handheld>(sandbox_, options);
    ASSERT_TRUE(handheld_->start()) << handheld_->error();
    ASSERT_EQ(loaderConnect(3, 0, 115200, noPassword), LOADER_OK);
  }
  // Disconnect comes before stopping the handheld so the library's channel is closed while the
  // handheld still answers. The call is also made when a test has already disconnected, as
  // FileInstalledComparesEachModuleItWouldLoad does.
  void TearDown() override {
    loaderDisconnect(0);
    if (handheld_) handheld_->stop();
  }

  // Writes `content` as the file `name` in the work folder and asks `check`
  // (loaderIsFileInstalled or loaderIsJADFileInstalled) about it.
  template <typename Content>
  void probeInstalled(LoaderStatus (*check)(const char*, int32_t*), const std::string& name, const Content& content,
                      LoaderStatus status, int32_t expected) {
    // Every case of a test writes the same file name, so each probe overwrites the previous case's
    // content and sees only its own bytes.
    const std::string path = work_.write(name, content);
    // Starting at -1 shows that the check wrote the flag. The "not a module file" case expects 0
    // together with an error status, so the flag is set even when the check fails.
    int32_t installed = -1;
    EXPECT_EQ(check(path.c_str(), &installed), status);
    EXPECT_EQ(installed, expected);
  }

  uint16_t handleOf(const char* name) {
    // The copy, with its terminating NUL, gives loaderGetModuleHandle a writable buffer, the same
    // way the tests below pass a char array. On a failed lookup the expectation is recorded and 0
    // is returned.
    std::vector<char> text(name, name + std::strlen(name) + 1);
    uint16_t handle = 0;
    EXPECT_EQ(loaderGetModuleHandle(text.data(), &handle), LOADER_OK) << name;
    return handle;
  }

  // sandbox_ must stay declared before runtimeDirectory_, which is built from sandbox_.root();
  // members are constructed in declaration order.
  EndpointSandbox sandbox_;
  ScopedRuntimeDirectory runtimeDirectory_{sandbox_.root()};  // the library finds its handhelds
  TempDir work_;
  std::unique_ptr<Handheld> handheld_;
};

// The fixed identifiers are the values this virtual handheld reports about itself.
TEST_F(ApiWithHandheld, DeviceQueries) {
  DeviceInfo info{};
  ASSERT_EQ(loaderGetDeviceInfo(&info), LOADER_OK);
  EXPECT_EQ(info.hardwareId, 0x4d480102u);
  EXPECT_EQ(info.pin, 0x2A000001u);
  EXPECT_EQ(info.vendorId, 100);
  EXPECT_EQ(info.trailingValue, 0x02030001u);

  // Clearing with -1 before activating 0x3 means the mask read back is expected to hold exactly
  // those bits and no leftovers.
  EXPECT_EQ(loaderDeactivateWAFs(-1), LOADER_OK);
  EXPECT_EQ(loaderActivateWAFs(0x3), LOADER_OK);
  ASSERT_EQ(loaderGetDeviceInfo(&info), LOADER_OK);
  EXPECT_EQ(info.activeWafs, 0x3u);

  // Logging stack traces puts entries in the event log, so the count is above zero. Entries are
  // read by index from 0 to count-1, and index count itself is refused.
  EXPECT_EQ(loaderLogStackTraces(), LOADER_OK);
  int32_t count = 0;
  ASSERT_EQ(loaderGetEventLogSize(&count), LOADER_OK);
  ASSERT_GT(count, 0);
  char entry[512];
  EXPECT_EQ(loaderGetEventLogEntry(0, entry, sizeof entry), LOADER_OK);
  EXPECT_EQ(loaderGetEventLogEntry(count, entry, sizeof entry), LOADER_INVALID_PARAMETER);

  ScreenInfo screen{};
  // The buffer of 1 MiB must hold the whole screen. The reported size is width times height times
  // bits per pixel over 8; for example, 320 by 240 at 16 bits gives 153600 bytes.
  std::vector<uint8_t> pixels(1 << 20);
  ASSERT_EQ(loaderScreenDump("primary", &screen, pixels.data(), static_cast<uint32_t>(pixels.size()), nullptr),
            LOADER_OK);
  EXPECT_GT(screen.width, 0);
  EXPECT_EQ(screen.size, static_cast<uint32_t>(screen.width * screen.height * screen.depth / 8));

  uint32_t nvSize = 0;
  // The buffer of 8192 bytes is larger than the 4096 the store reports, so the dump fits in it and
  // the size comes from the library, not from the buffer.
  std::vector<uint8_t> nv(8192);
  ASSERT_EQ(loaderNvStoreDump(&nvSize, nv.data(), static_cast<uint32_t>(nv.size()), nullptr), LOADER_OK);
  EXPECT_EQ(nvSize, 4096u);
  EXPECT_EQ(std::string(nv.begin(), nv.begin() + 4), "NVST");

  const std::string dump = work_.file("vm.dmp");
  ASSERT_EQ(loaderJavaDump(dump.c_str()), LOADER_OK);
  EXPECT_FALSE(readFileBytes(dump).empty());
}

TEST_F(ApiWithHandheld, LoadListInspectSaveAndErase) {
  const Bytes plain = buildModule(named("hello"));
  const std::string helloPath = work_.write("hello.cod", plain);
  const std::vector<ModuleParams> set = {named("game", {"game", "game-1"}), named("game-1", {"game", "game-1"})};
  const std::string gamePath = work_.write("game.cod", buildSiblingArchive(set));
  // The plain module and the two-member set are loaded separately, giving two applications.
  ASSERT_EQ(loaderLoadModule(helloPath.c_str(), 0, nullptr), LOADER_OK);
  ASSERT_EQ(loaderLoadModule(gamePath.c_str(), 0, nullptr), LOADER_OK);

  uint16_t handles[16];
  int32_t count = 0;
  ASSERT_EQ(loaderGetModuleHandles(handles, 16, &count), LOADER_OK);
  // Three modules are loaded, but the set counts once, so the handle list holds two entries.
  EXPECT_EQ(count, 2);  // one per application

  // A lookup works with the file name and its extension here, and with the bare module name for
  // the set below.
  const uint16_t hello = handleOf("hello.cod");
  FileInfo info{};
  ASSERT_EQ(loaderGetModuleInfo(hello, &info, 1), LOADER_OK);
  EXPECT_STREQ(info.name, "hello");
  EXPECT_EQ(info.size, static_cast<int32_t>(plain.size()));

  const uint16_t game = handleOf("game");
  ASSERT_EQ(loaderGetModuleSiblingHandles(game, handles, 16, &count), LOADER_OK);
  EXPECT_EQ(count, 2);

  // A single module comes back as its image, a set as an archive that the
  // library's own reader takes apart again.
  ASSERT_EQ(loaderSaveModule(hello, work_.file("hello-saved").c_str(), nullptr), LOADER_OK);
  EXPECT_EQ(readFileBytes(work_.file("hello-saved.cod")), plain);
  const std::string savedSet = work_.file("game-saved.cod");
  // This path already ends in .cod, and the set is written as a sibling archive whose member count
  // is checked below.
  ASSERT_EQ(loaderSaveModule(game, savedSet.c_str(), nullptr), LOADER_OK);
  unsigned char isSibling = 0;
  ASSERT_EQ(loaderIsSibling(savedSet.c_str(), &isSibling), LOADER_OK);
  EXPECT_EQ(isSibling, 1);
  SiblingInfo members[4];
  ASSERT_EQ(loaderGetAllSiblingInfo(savedSet.c_str(), members, 4), LOADER_OK);
  int32_t siblings = 0;
  ASSERT_EQ(loaderGetNumSiblings(savedSet.c_str(), &siblings), LOADER_OK);
  EXPECT_EQ(siblings, 2);
  // Loading the saved set again replaces the modules.
  EXPECT_EQ(loaderLoadModule(savedSet.c_str(), 0, nullptr), LOADER_OK);

  // After the delete, the name no longer resolves; after deleting everything, the handle list is
  // empty.
  EXPECT_EQ(loaderDeleteModule(hello, 0), LOADER_OK);
  char name[] = "hello";
  uint16_t gone = 0;
  EXPECT_EQ(loaderGetModuleHandle(name, &gone), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderDeleteAllModules(), LOADER_OK);
  ASSERT_EQ(loaderGetModuleHandles(handles, 16, &count), LOADER_OK);
  EXPECT_EQ(count, 0);
}

// A file counts as installed when every module it would load is on the
// handheld with its name, version, creation time and size; anything else,
// and a file that cannot be read, is told apart.
TEST_F(ApiWithHandheld, FileInstalledComparesEachModuleItWouldLoad) {
  const std::vector<ModuleParams> set = {named("game", {"game", "game-1"}), named("game-1", {"game", "game-1"})};
  ASSERT_EQ(loaderLoadModule(work_.write("hello.cod", buildModule(named("hello"))).c_str(), 0, nullptr), LOADER_OK);
  ASSERT_EQ(loaderLoadModule(work_.write("game.cod", buildSiblingArchive(set)).c_str(), 0, nullptr), LOADER_OK);

  // params is taken by value, so set[1] and the base module stay untouched for the later cases.
  auto changed = [](ModuleParams params, void (*change)(ModuleParams&)) {
    change(params);
    return params;
  };
  struct Case {
    const char* label;
    Bytes file;
    LoaderStatus status;
    int32_t installed;
  };
  // Each case differs from what is installed in exactly one respect, so an answer of 1 for any
  // changed case would mean that respect is not compared.
  const Case cases[] = {
      {"the same module", buildModule(named("hello")), LOADER_OK, 1},
      {"the same set", buildSiblingArchive(set), LOADER_OK, 1},
      {"a module not installed", buildModule(named("other")), LOADER_OK, 0},
      {"another version", buildModule(changed(named("hello"), [](ModuleParams& p) { p.version = "1.1"; })),
       LOADER_OK, 0},
      {"another creation time", buildModule(changed(named("hello"), [](ModuleParams& p) { p.created += 1; })),
       LOADER_OK, 0},
      {"another size", buildModule(changed(named("hello"), [](ModuleParams& p) { p.codeSize += 4; })), LOADER_OK, 0},
      {"a set with one member changed",
       buildSiblingArchive({set[0], changed(set[1], [](ModuleParams& p) { p.version = "2.0"; })}), LOADER_OK, 0},
      {"a set with a member more", buildSiblingArchive({set[0], set[1], named("game-2")}), LOADER_OK, 0},
      {"not a module file", Bytes(100, 'x'), LOADER_INVALID_CODE_FILE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    probeInstalled(loaderIsFileInstalled, "probe.cod", c.file, c.status, c.installed);
  }
  // The failure cases are ordered from an unreadable file, to a null path, to no connection; the
  // last one needs the disconnect just before it.
  int32_t installed = -1;
  EXPECT_EQ(loaderIsFileInstalled(work_.file("missing.cod").c_str(), &installed), LOADER_UNABLE_TO_OPEN_FILE);
  EXPECT_EQ(loaderIsFileInstalled(nullptr, &installed), LOADER_INVALID_PARAMETER);
  loaderDisconnect(0);
  EXPECT_EQ(loaderIsFileInstalled(work_.file("hello.cod").c_str(), &installed), LOADER_NOT_CONNECTED);
}

// A JAD counts as installed when every module file it names does and the
// handheld holds its group with the image a load would put.
TEST_F(ApiWithHandheld, JadInstalledComparesItsModulesAndItsGroup) {
  // The module files sit next to the JAD because its QVX-COD-URL values such as "game.cod" are
  // looked up in the JAD's own folder.
  std::filesystem::create_directories(work_.file("apps"));
  work_.write("apps/game.cod", buildModule(named("game")));
  work_.write("apps/other.cod", buildModule(named("other")));
  const std::vector<std::pair<std::string, std::string>> attributes = {
      {"MIDlet-Name", "Game"}, {"MIDlet-Vendor", "Acme"}, {"MIDlet-Version", "2.1"}, {"QVX-COD-URL", "game.cod"}};
  const std::string jad = work_.write("apps/game.jad", buildJad(attributes));
  ::testing::internal::CaptureStdout();
  // The load prints one line per module file; capturing stdout keeps those lines out of the test
  // output.
  ASSERT_EQ(loaderLoadJADFile(jad.c_str(), 0, nullptr), LOADER_OK);
  ::testing::internal::GetCapturedStdout();

  // Copies the attributes and replaces the value of one key. A key that is not present leaves the
  // JAD as it was loaded.
  auto with = [&](const std::string& key, const std::string& value) {
    auto changed = attributes;
    for (auto& attribute : changed) {
      if (attribute.first == key) attribute.second = value;
    }
    return buildJad(changed);
  };
  struct Case {
    const char* label;
    std::string jad;
    LoaderStatus status;
    int32_t installed;
  };
  const Case cases[] = {
      {"the loaded JAD", buildJad(attributes), LOADER_OK, 1},
      {"another version of the group", with("MIDlet-Version", "2.2"), LOADER_OK, 0},
      {"another group", with("MIDlet-Vendor", "Other"), LOADER_OK, 0},
      {"a module file not installed", with("QVX-COD-URL", "other.cod"), LOADER_OK, 0},
      {"a module file missing", with("QVX-COD-URL", "missing.cod"), LOADER_UNABLE_TO_OPEN_FILE, 0},
  };
  // Each probe JAD is written into apps too, so its module URLs resolve against the same files the
  // loaded JAD used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    probeInstalled(loaderIsJADFileInstalled, "apps/probe.jad", c.jad, c.status, c.installed);
  }
  int32_t installed = -1;
  EXPECT_EQ(loaderIsJADFileInstalled(nullptr, &installed), LOADER_INVALID_PARAMETER);
}

TEST_F(ApiWithHandheld, JadApplicationRoundTrip) {
  std::filesystem::create_directories(work_.file("apps"));
  work_.write("apps/game.cod", buildModule(named("game")));
  work_.write("apps/netlib.cod", buildModule(named("netlib")));
  const std::string jad = work_.write("apps/game.jad", buildJad({{"MIDlet-Name", "Game"},
                                                                 {"MIDlet-Vendor", "Acme"},
                                                                 {"MIDlet-Version", "2.1"},
                                                                 {"QVX-COD-URL", "game.cod"},
                                                                 {"QVX-COD-URL-1", "netlib.cod"},
                                                                 {"QVX-Category", "Games"}}));
  ::testing::internal::CaptureStdout();
  const LoaderStatus loaded = loaderLoadJADFile(jad.c_str(), 0, nullptr);
  // One line per module file, each with a leading space, printed in the order of the URL
  // attributes.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " game.cod loaded\n netlib.cod loaded\n");
  ASSERT_EQ(loaded, LOADER_OK);

  uint16_t groupHandle = 0;
  // A JAD's group is named after its MIDlet-Name and MIDlet-Vendor joined by a colon.
  ASSERT_EQ(loaderGetModuleGroupHandle("Game:Acme", &groupHandle), LOADER_OK);
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderGetModuleGroup(groupHandle, &group), LOADER_OK);
  EXPECT_STREQ(group->getName(), "Game:Acme");
  EXPECT_STREQ(group->getFriendlyName(1033), "Game");
  EXPECT_STREQ(group->getVersion(0), "2.1");
  EXPECT_STREQ(group->findProperty("QVX-Category"), "Games");
  EXPECT_STREQ(group->getModule(0), "game");
  EXPECT_STREQ(group->getModule(1), "netlib");
  // The group object handed out by loaderGetModuleGroup is released by the caller through destroy.
  group->destroy();

  // Loading again replaces the group rather than adding a second one.
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(loaderLoadJADFile(jad.c_str(), 0, nullptr), LOADER_OK);
  ::testing::internal::GetCapturedStdout();
  uint16_t groups[8];
  int32_t count = 0;
  ASSERT_EQ(loaderGetModuleGroupHandles(groups, 8, &count), LOADER_OK);
  EXPECT_EQ(count, 1);

  // Saving the named group writes each module into the current directory.
  const std::filesystem::path saveDir = work_.file("saved");
  std::filesystem::create_directories(saveDir);
  // Saving a group writes into the current directory. The old directory is restored before the
  // ASSERT so that a failure cannot leave the process in saveDir for later tests.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(saveDir);
  const LoaderStatus saved = loaderSaveGroup("Game:Acme", nullptr);
  std::filesystem::current_path(cwd);
  ASSERT_EQ(saved, LOADER_OK);
  // Each saved module must equal a module freshly built from the same parameters.
  EXPECT_EQ(readFileBytes((saveDir / "game.cod").string()), buildModule(named("game")));
  EXPECT_EQ(readFileBytes((saveDir / "netlib.cod").string()), buildModule(named("netlib")));

  // Deleting the JAD removes both its group and its modules.
  ASSERT_EQ(loaderDeleteJADFile(jad.c_str(), 0), LOADER_OK);
  EXPECT_EQ(loaderGetModuleGroupHandle("Game:Acme", &groupHandle), LOADER_INVALID_HANDLE);
  char name[] = "game";
  uint16_t handle = 0;
  EXPECT_EQ(loaderGetModuleHandle(name, &handle), LOADER_INVALID_HANDLE);
}

// Every entry of a group as the C accessors read it, one text each.
std::vector<std::string> groupEntries(CodeModuleGroup* group) {
  // Entries come in a fixed order: name, flags, modules, dependencies, properties, then texts.
  // Each indexed loop stops at the first index the library refuses, and texts that are absent for
  // a kind and language are skipped.
  std::vector<std::string> entries;
  const char* text = nullptr;
  const char* key = nullptr;
  int32_t flags = 0;
  if (loaderGetModuleGroupName(group, &text) == LOADER_OK) entries.push_back(std::string("name ") + text);
  if (loaderGetModuleGroupFlags(group, &flags) == LOADER_OK) entries.push_back("flags " + std::to_string(flags));
  for (int32_t i = 0; loaderGetModuleGroupModule(group, i, &text) == LOADER_OK; ++i) {
    entries.push_back(std::string("module ") + text);
  }
  for (int32_t i = 0; loaderGetModuleGroupDependency(group, i, &text) == LOADER_OK; ++i) {
    entries.push_back(std::string("dependency ") + text);
  }
  for (int32_t i = 0; loaderGetModuleGroupProperty(group, i, &key, &text) == LOADER_OK; ++i) {
    entries.push_back(std::string("property ") + key + "=" + text);
  }
  for (int32_t kind : {LOADER_GROUP_FRIENDLY_NAME, LOADER_GROUP_DESCRIPTION, LOADER_GROUP_VERSION,
                       LOADER_GROUP_VENDOR, LOADER_GROUP_COPYRIGHT}) {
    for (int32_t language : {0, 0x0407}) {
      if (loaderGetModuleGroupText(group, kind, language, &text) != LOADER_OK) continue;
      entries.push_back("text " + std::to_string(kind) + "/" + std::to_string(language) + " " + text);
    }
  }
  return entries;
}

// A group a C program builds through the accessors, taking its image
// between the adds, is stored by the handheld and comes back entry for
// entry; so does one fetched, added to and put back.
TEST_F(ApiWithHandheld, GroupsBuiltThroughTheCAccessorsComeBackWhole) {
  CodeModuleGroup* group = nullptr;
  // Creates the group "suite" with flags 6.
  ASSERT_EQ(loaderCreateModuleGroup("suite", 6, &group), LOADER_OK);
  const unsigned char* image = nullptr;
  int32_t size = 0;
  // Texts of 1 to 4 bytes: each add follows a finish that padded 0 to 3 bytes.
  for (const char* text : {"a", "bb", "ccc", "dddd"}) {
    ASSERT_EQ(loaderAddModuleGroupModule(group, text), LOADER_OK);
    // The image is taken after each add, so every following add works on a group that has already
    // been finished once.
    ASSERT_EQ(loaderGetModuleGroupImage(group, &image, &size), LOADER_OK);
    ASSERT_EQ(loaderAddModuleGroupDependency(group, text), LOADER_OK);
    ASSERT_EQ(loaderGetModuleGroupImage(group, &image, &size), LOADER_OK);
    ASSERT_EQ(loaderAddModuleGroupProperty(group, text, "v"), LOADER_OK);
    ASSERT_EQ(loaderGetModuleGroupImage(group, &image, &size), LOADER_OK);
  }
  ASSERT_EQ(loaderAddModuleGroupText(group, LOADER_GROUP_FRIENDLY_NAME, 0, "Suite"), LOADER_OK);
  ASSERT_EQ(loaderGetModuleGroupImage(group, &image, &size), LOADER_OK);
  ASSERT_EQ(loaderAddModuleGroupText(group, LOADER_GROUP_FRIENDLY_NAME, 0x0407, "Paket"), LOADER_OK);
  ASSERT_EQ(loaderAddModuleGroupText(group, LOADER_GROUP_VENDOR, 0, "Acme"), LOADER_OK);
  const std::vector<std::string> built = groupEntries(group);
  ASSERT_EQ(built.size(), 2u + 4 * 3 + 4);  // name, flags, the adds, texts (vendor for both languages)
  // The group is stored but stays usable here; it is destroyed only at the end of the test.
  ASSERT_EQ(loaderPutModuleGroup(group), LOADER_OK);

  uint16_t handle = 0;
  ASSERT_EQ(loaderGetModuleGroupHandle("suite", &handle), LOADER_OK);
  CodeModuleGroup* fetched = nullptr;
  ASSERT_EQ(loaderGetModuleGroup(handle, &fetched), LOADER_OK);
  // Entry lists are compared in full, so any reordering or lost entry in the handheld's copy fails
  // this check.
  EXPECT_EQ(groupEntries(fetched), built);

  ASSERT_EQ(loaderAddModuleGroupModule(fetched, "e"), LOADER_OK);
  // The fetched group, with one more module, replaces the stored one under the same name.
  ASSERT_EQ(loaderReplaceModuleGroup(fetched), LOADER_OK);
  std::vector<std::string> extended = groupEntries(fetched);
  ASSERT_EQ(loaderGetModuleGroupHandle("suite", &handle), LOADER_OK);
  CodeModuleGroup* again = nullptr;
  ASSERT_EQ(loaderGetModuleGroup(handle, &again), LOADER_OK);
  EXPECT_EQ(groupEntries(again), extended);
  // Name and flags come first at indexes 0 and 1, then modules "a", "bb", "ccc", "dddd" at 2 to 5,
  // so the added "e" lands at 6.
  EXPECT_EQ(extended[6], "module e");
  // Each of the three group objects is released separately, the built one included.
  loaderDestroyModuleGroup(again);
  loaderDestroyModuleGroup(fetched);
  loaderDestroyModuleGroup(group);
}

TEST_F(ApiWithHandheld, StreamsAndGroupsByHand) {
  // 5000 bytes of 0x42 serve as stream content. A second purge of the same name is refused because
  // the first purge removed the stream.
  const std::string stream = work_.write("stream.bin", Bytes(5000, 0x42));
  EXPECT_EQ(loaderLoadOTASLStream("net", stream.c_str(), "info", nullptr), LOADER_OK);
  EXPECT_EQ(loaderPurgeOTASLStream("net"), LOADER_OK);
  EXPECT_EQ(loaderPurgeOTASLStream("net"), LOADER_INVALID_HANDLE);

  CodeModuleGroup* group = nullptr;
  // Creates the group with flags 2 and fills it through the C++ methods, each of which reports
  // success as a bool.
  ASSERT_EQ(loaderCreateModuleGroup("suite", 2, &group), LOADER_OK);
  ASSERT_TRUE(group->addModule("a"));
  ASSERT_TRUE(group->addDescription(0, "hand made"));
  ASSERT_EQ(loaderPutModuleGroup(group), LOADER_OK);
  // The built group is released before the fetch reuses the same pointer variable.
  group->destroy();
  uint16_t handle = 0;
  ASSERT_EQ(loaderGetModuleGroupHandle("suite", &handle), LOADER_OK);
  ASSERT_EQ(loaderGetModuleGroup(handle, &group), LOADER_OK);
  EXPECT_EQ(group->getFlags(), 2);
  // The description was added under language 0 and is read back under 1033, so a language-0 text
  // answers for the other language.
  EXPECT_STREQ(group->getDescription(1033), "hand made");
  group->destroy();
  // The group is deleted by the handle it was fetched with.
  EXPECT_EQ(loaderDeleteModuleGroup(handle), LOADER_OK);
}

// The VM dump file follows the rule of every written file, as the tool's
// saves and bitmaps do: a symbolic link stays a link to the replaced file,
// which keeps its mode; a directory gives 8.
TEST_F(ApiWithHandheld, VmDumpThroughALinkIntoAFileThatKeepsItsMode) {
  // The target file starts with three bytes and mode 0640. The link's relative target resolves
  // because the link sits in the same folder.
  const std::string real = work_.write("real.dmp", std::string("old"));
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const std::string link = work_.file("vm.dmp");
  ASSERT_EQ(::symlink("real.dmp", link.c_str()), 0);
  ASSERT_EQ(loaderJavaDump(link.c_str()), LOADER_OK);
  struct stat st {};
  // lstat looks at the link itself, so this checks that the link was not replaced by a regular
  // file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // More than the three old bytes shows that the dump went through the link into the target file.
  EXPECT_GT(readFileBytes(real).size(), 3u);

  const std::string directory = work_.file("adir");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  // A directory at the path cannot be written as a dump file and gives an open failure.
  EXPECT_EQ(loaderJavaDump(directory.c_str()), LOADER_UNABLE_TO_OPEN_FILE);
}

}  // namespace
}  // namespace modhaul::testing
