/*
 * Tests the JAD operations in two steps. First, loaderSetModuleGroup is fed bookmarks buffers
 * built by hand, and the test checks the group and the reference copies it returns. Then load,
 * save and delete of JADs and named groups run against a ScriptedLink that the JadOps fixture
 * installs as the session link. Each test queues replies in the order the operation asks for them,
 * and checks the request codes and packets that went out. Module and JAD files live in a temporary
 * directory, and saves write into whatever directory is current.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/modhaul.h"
#include "api/module_group.h"
#include "api/testing/scripted_link.h"
#include "files/testing/module_builder.h"

namespace modhaul {
namespace {

using ::testing::ElementsAre;
using namespace modhaul::testing;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Result of one loaderSetModuleGroup call. It owns the group, which is handed out once created
// whatever the status, and holds copies of the returned references.
struct BuiltGroup {
  LoaderStatus status = LOADER_OK;
  CodeModuleGroup* group = nullptr;
  std::vector<std::string> references;

  // Also runs for failed builds that still created a group, such as the "no references" case.
  ~BuiltGroup() {
    if (group != nullptr) group->destroy();
  }
};

// A bookmarks buffer made directly (it may describe more than a JAD text
// of 16383 bytes could hold).
JadBookmarks* bookmarksOf(const Attributes& attributes) {
  // Each pair is laid out as key NUL value NUL, and one more NUL ends the buffer. For example,
  // {{"A","b"}} gives "A\0b\0\0", 5 bytes.
  std::string buffer;
  for (const auto& [key, value] : attributes) {
    buffer += key;
    buffer.push_back('\0');
    buffer += value;
    buffer.push_back('\0');
  }
  buffer.push_back('\0');
  // malloc, so the buffer is released with std::free like the library's own bookmarks.
  auto* out = static_cast<char*>(std::malloc(buffer.size()));
  std::memcpy(out, buffer.data(), buffer.size());
  return out;
}

void buildFrom(const Attributes& attributes, BuiltGroup* out) {
  JadBookmarks* bookmarks = bookmarksOf(attributes);
  // 1024 slots, the most buildGroup fills; a 1025th reference fails before it is stored. count
  // starts at 0, so slots are filled from index 0.
  static char* references[1024];
  int32_t count = 0;
  out->status = loaderSetModuleGroup(bookmarks, &out->group, references, &count);
  // After a failure setModuleGroup has freed its copies and reset count to 0, so this loop does
  // nothing. On success the strdup'ed copies are taken over here and freed.
  for (int32_t i = 0; i < count; ++i) {
    out->references.emplace_back(references[i]);
    std::free(references[i]);
  }
  std::free(bookmarks);
}

// No QVX-CodeModuleGroup is given, so the name is "name:vendor". QVX-MIDlet-Flags is parsed by
// strtol into the flags. "Other" matches no rule and is dropped.
TEST(SetModuleGroup, AttributesBecomeEntries) {
  BuiltGroup built;
  buildFrom({{"MIDlet-Name", "Game"},
             {"MIDlet-Vendor", "Acme"},
             {"MIDlet-Version", "1.2"},
             {"MIDlet-Description", "A game"},
             {"Copyright", "(c) Acme"},
             {"QVX-MIDlet-Flags", "5"},
             {"QVX-COD-Module-Dependencies", "netlib"},
             {"QVX-COD-URL", "game.cod"},
             {"QVX-Extra", "x"},
             {"QVX-COD-Size", "9"},
             {"QVX-COD-URL-2", "sub/game-1.cod"},
             {"Other", "ignored"}},
            &built);
  ASSERT_EQ(built.status, LOADER_OK);
  CodeModuleGroup* g = built.group;
  EXPECT_STREQ(g->getName(), "Game:Acme");
  EXPECT_EQ(g->getFlags(), 5);
  EXPECT_STREQ(g->getFriendlyName(0), "Game");
  EXPECT_STREQ(g->getVendor(0), "Acme");
  EXPECT_STREQ(g->getVersion(0), "1.2");
  EXPECT_STREQ(g->getDescription(0), "A game");
  EXPECT_STREQ(g->getCopyright(0), "(c) Acme");
  EXPECT_STREQ(g->getDependency(0), "netlib");
  // The module name is the reference with its ".cod" dropped, and a folder part is kept
  // ("sub/game-1").
  EXPECT_STREQ(g->getModule(0), "game");
  EXPECT_STREQ(g->getModule(1), "sub/game-1");
  // QVX-Extra starts with "QVX-" but not "QVX-COD-" or "QVX-MIDlet-", so it becomes a property.
  EXPECT_STREQ(g->findProperty("QVX-Extra"), "x");
  // Keys starting with QVX-COD- and QVX-MIDlet- are left out of the properties.
  EXPECT_EQ(g->findProperty("QVX-COD-Size"), nullptr);
  EXPECT_EQ(g->findProperty("QVX-MIDlet-Flags"), nullptr);
  // The references come back as written in the JAD and in file order.
  EXPECT_THAT(built.references, ElementsAre("game.cod", "sub/game-1.cod"));
}

// The explicit name also matches applyAttribute's general QVX- rule, so it lands in the properties
// as well.
TEST(SetModuleGroup, ExplicitGroupNameIsAlsoAProperty) {
  BuiltGroup built;
  buildFrom({{"QVX-CodeModuleGroup", "suite"}, {"MIDlet-Name", "Game"}, {"QVX-COD-URL", "a.cod"}}, &built);
  ASSERT_EQ(built.status, LOADER_OK);
  EXPECT_STREQ(built.group->getName(), "suite");
  EXPECT_STREQ(built.group->findProperty("QVX-CodeModuleGroup"), "suite");
}

TEST(SetModuleGroup, Failures) {
  Attributes tooMany;
  // i runs from 0 to 1024 inclusive, giving 1025 references; the 1025th finds the count at 1024.
  for (int i = 0; i <= 1024; ++i) tooMany.emplace_back("QVX-COD-URL-" + std::to_string(i), "m.cod");
  struct Case {
    const char* name;
    Attributes attributes;
    LoaderStatus expected;
    bool groupCreated;  // then handed out whatever the status (the caller destroys it)
  };
  // Only a failed name check stops the group from being created. Value lengths and reference
  // counts are checked in the loop after creation, so those failures still hand a group out.
  const Case cases[] = {
      {"no references", {{"MIDlet-Name", "Game"}}, LOADER_JAD_NO_CODE_FILES, true},
      {"201-byte value of an ignored key", {{"QVX-COD-URL", "a.cod"}, {"Other", std::string(201, 'v')}},
       LOADER_JAD_ATTRIBUTE_TOO_LONG, true},
      {"201-byte group name part", {{"MIDlet-Vendor", std::string(201, 'v')}, {"QVX-COD-URL", "a.cod"}},
       LOADER_JAD_ATTRIBUTE_TOO_LONG, false},
      {"more than 1024 references", tooMany, LOADER_INVALID_CODE_FILE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltGroup built;
    buildFrom(c.attributes, &built);
    EXPECT_EQ(built.status, c.expected);
    EXPECT_EQ(built.group != nullptr, c.groupCreated);
    if (c.groupCreated) {
      // Without a MIDlet-Name, or without a vendor, the missing part adds nothing beside the
      // colon. That gives "Game:" in the first case and ":" in the others.
      EXPECT_STREQ(built.group->getName(), c.attributes[0].first == "MIDlet-Name" ? "Game:" : ":");
    }
    // On failure the copies made by this call are freed and the count goes back to its starting
    // value.
    EXPECT_TRUE(built.references.empty());  // reference copies only on success
  }
}

// Dependencies may be up to 32768 bytes, other values up to 200. A value of exactly 200 passes
// because only a longer one fails, and 32769 fails by one byte.
TEST(SetModuleGroup, LengthLimits) {
  BuiltGroup built;
  buildFrom({{"QVX-COD-Module-Dependencies", std::string(8000, 'd')},
             {"MIDlet-Name", std::string(200, 'n')},
             {"QVX-COD-URL", "a.cod"}},
            &built);
  EXPECT_EQ(built.status, LOADER_OK);
  BuiltGroup tooLong;
  buildFrom({{"QVX-COD-Module-Dependencies", std::string(32769, 'd')}, {"QVX-COD-URL", "a.cod"}}, &tooLong);
  EXPECT_EQ(tooLong.status, LOADER_JAD_ATTRIBUTE_TOO_LONG);
}

// ---- Operations with the handheld --------------------------------------------

class JadOps : public ::testing::Test {
 protected:
  // A small valid module file named `file` in the temporary directory.
  std::string moduleFile(const std::string& file, const char* name) {
    testing::ModuleParams params;
    params.name = name;
    // Creates the parent folders so nested names such as "apps/a.cod" can be written.
    std::filesystem::create_directories(std::filesystem::path(dir.file(file)).parent_path());
    return dir.write(file, testing::buildModule(params));
  }
  void scriptGroup(const Bytes& image) {
    // Two replies: one carrying the image size, then one carrying the image itself.
    link.reply(100, be32(static_cast<uint32_t>(image.size()))).reply(100, image);
  }
  static Bytes groupWithModules(const char* name, std::initializer_list<const char*> modules) {
    // Makes a real group image, so a scripted reply carries the same bytes serialize() would
    // produce.
    DesktopCodeModuleGroupImpl* group = DesktopCodeModuleGroupImpl::create(name, 0);
    for (const char* m : modules) group->addModule(m);
    int32_t size = 0;
    const unsigned char* image = group->serialize(&size);
    // The bytes are copied before destroy(), because the image pointer comes from the group.
    Bytes bytes(image, image + size);
    group->destroy();
    return bytes;
  }
  // A sibling list of one and the module download, as loaderSaveModule
  // asks for them.
  void scriptSave(uint16_t handle, const Bytes& image) {
    // A sibling list holding only `handle`, then the size reply and the image reply.
    link.reply(100, be16(handle));
    link.reply(100, be32(static_cast<uint32_t>(image.size()))).reply(100, image);
  }

  // Members are built in declaration order and destroyed in reverse. So `link` exists before
  // `installed` points the session at it, and outlives it.
  ScriptedLink link;
  ScopedSessionLink installed{&link};
  testing::TempDir dir;
};

TEST_F(JadOps, LoadReportsEachReferenceAndReplacesTheGroup) {
  moduleFile("apps/a.cod", "a");
  moduleFile("apps/c.cod", "c");
  const std::string jad = dir.write("apps/game.jad", testing::buildJad({{"MIDlet-Name", "Game"},
                                                                       {"MIDlet-Vendor", "Acme"},
                                                                       {"QVX-COD-URL", "a.cod"},
                                                                       {"QVX-COD-URL-2", "b.cod"},
                                                                       {"QVX-COD-URL-3", "c.cod"}}));
  // Each module that loads takes two replies (codes 103 then 104). b.cod does not exist, so it
  // sends nothing.
  link.reply(100).reply(100);   // a.cod
  link.reply(100).reply(100);   // c.cod
  // The group list reply (130), then two replies for putting the group (133 and its image, 104).
  link.reply(100);              // empty group list
  link.reply(100).reply(100);   // the put
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const LoaderStatus status = loaderLoadJADFile(jad.c_str(), 0, nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // b.cod is missing: the rest and the group go out, and the load fails
  // with b.cod's status, as an application without it is not installed.
  EXPECT_EQ(status, LOADER_UNABLE_TO_OPEN_FILE);
  EXPECT_EQ(out, " a.cod loaded\n c.cod loaded\n");
  // The leading newline is printed once, before the first failure only.
  EXPECT_EQ(err, "\nCould not load: b.cod\n");
  EXPECT_THAT(link.codes(), ElementsAre(103, 104, 103, 104, 130, 133, 104));
  // The group that went out names all three modules.
  const auto packets = link.packets();
  // packets[6] is the seventh packet, the 104 that follows 133 and carries the group image.
  const Bytes& image = packets[6].second;
  const std::string imageText(image.begin(), image.end());
  EXPECT_NE(imageText.find("Game:Acme"), std::string::npos);
  // The group is built from every reference, so it still names b even though b's file failed to
  // load.
  EXPECT_NE(imageText.find(std::string("b\0", 2)), std::string::npos);
}

TEST_F(JadOps, LoadWithNothingLoadedKeepsTheGroup) {
  const std::string jad = dir.write("game.jad", testing::buildJad({{"QVX-COD-URL", "x.cod"}, {"QVX-COD-URL-2", "y.cod"}}));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const LoaderStatus status = loaderLoadJADFile(jad.c_str(), 0, nullptr);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // With nothing loaded the call returns before replaceModuleGroup, so no group goes out and no
  // request is sent at all.
  EXPECT_EQ(status, LOADER_JAD_NO_CODE_FILES);
  EXPECT_EQ(err, "\nCould not load: x.cod\nCould not load: y.cod\n");
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(JadOps, LoadFailuresOfTheJadItself) {
  EXPECT_EQ(loaderLoadJADFile(dir.file("missing.jad").c_str(), 0, nullptr), LOADER_UNABLE_TO_OPEN_FILE);
  const std::string jad = dir.write("long.jad", testing::buildJad({{"QVX-COD-URL", std::string(201, 'a')}}));
  // A reference value is held to 200 bytes like any value except the dependencies one, so 201
  // bytes fails before any file is read.
  EXPECT_EQ(loaderLoadJADFile(jad.c_str(), 0, nullptr), LOADER_JAD_ATTRIBUTE_TOO_LONG);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(JadOps, SaveNeedsTheGroupOnTheHandheld) {
  const std::string jad = dir.write("game.jad", testing::buildJad({{"MIDlet-Name", "G"}, {"QVX-COD-URL", "a.cod"}}));
  // The reply to the group-name lookup (131) is 105, which becomes LOADER_INVALID_HANDLE, so no
  // module is looked up.
  link.reply(105);
  EXPECT_EQ(loaderSaveJADFile(jad.c_str(), nullptr), LOADER_INVALID_HANDLE);
  EXPECT_THAT(link.codes(), ElementsAre(131));
  // The name looked up is "G:", name plus an empty vendor.
  EXPECT_EQ(link.packets()[0].second, text("G:", false));
}

TEST_F(JadOps, SaveWritesEachReference) {
  const std::string jad = dir.write("game.jad", testing::buildJad({{"QVX-CodeModuleGroup", "grp"},
                                                                  {"QVX-COD-URL", "a.cod"},
                                                                  {"QVX-COD-URL-2", "b"}}));
  testing::ModuleParams params;
  const Bytes image = testing::buildModule(params);
  // Handle 9 for the group, the group fetch, then for each reference a module lookup and a save
  // with its sibling list, size and image.
  link.reply(100, be16(9));
  scriptGroup(groupWithModules("grp", {"a", "b"}));
  link.reply(100, be16(21));
  scriptSave(21, image);
  link.reply(100, be16(22));
  scriptSave(22, image);
  const auto cwd = std::filesystem::current_path();
  // Saves write into the current directory, so it is switched to the temporary one and restored
  // afterwards.
  std::filesystem::current_path(dir.path());
  const LoaderStatus status = loaderSaveJADFile(jad.c_str(), nullptr);
  std::filesystem::current_path(cwd);
  ASSERT_EQ(status, LOADER_OK);
  EXPECT_EQ(testing::readFileBytes(dir.file("a.cod")), image);
  // The reference "b" had no ".cod", yet the saved file is b.cod.
  EXPECT_EQ(testing::readFileBytes(dir.file("b.cod")), image);
  const auto packets = link.packets();
  // packets[3] is the first module lookup, made after the three group requests 131, 132 and 104,
  // and it asks for "a" without ".cod".
  EXPECT_EQ(packets[3].first, header(128, 0, 1));
  EXPECT_EQ(packets[3].second, text("a", false));
}

TEST_F(JadOps, DeleteRemovesEverySiblingSetThenTheGroup) {
  const std::string jad = dir.write("game.jad", testing::buildJad({{"QVX-CodeModuleGroup", "grp"},
                                                                  {"QVX-COD-URL", "a.cod"},
                                                                  {"QVX-COD-URL-2", "b.cod"}}));
  // a.cod was a sibling archive that installed a (21) and a-1 (23); b is
  // alone (22) but names a as a sibling too.
  link.reply(100, be16(9));
  scriptGroup(groupWithModules("grp", {"a", "b"}));
  // Each reference takes a lookup (128) and a sibling list (127). Handle 21 appears in both lists
  // but is kept once, so the handles are 21, 23 and 22.
  link.reply(100, be16(21)).reply(100, cat({be16(21), be16(23)}));
  link.reply(100, be16(22)).reply(100, cat({be16(21), be16(22)}));
  link.reply(100).reply(100).reply(100);  // three deletes
  // After the deletes the group's handle is looked up again (131), then the group is deleted
  // (134).
  link.reply(100, be16(9)).reply(100);
  ASSERT_EQ(loaderDeleteJADFile(jad.c_str(), 1), LOADER_OK);
  EXPECT_THAT(link.codes(), ElementsAre(131, 132, 104, 128, 127, 128, 127, 123, 123, 123, 131, 134));
  const auto packets = link.packets();
  // The deletes follow the order the handles were first collected.
  EXPECT_EQ(packets[7].second, be16(21));
  EXPECT_EQ(packets[8].second, be16(23));
  EXPECT_EQ(packets[9].second, be16(22));
  EXPECT_EQ(packets.back().second, be16(9));

  // A failed lookup deletes nothing; the first failing delete stops the rest.
  link.sent.clear();
  link.reply(100, be16(9));
  scriptGroup(groupWithModules("grp", {"a", "b"}));
  // The second lookup fails, so the deleteJad lambda stops before any delete is sent and nothing
  // is removed.
  link.reply(100, be16(21)).reply(100, be16(21)).reply(105);
  EXPECT_EQ(loaderDeleteJADFile(jad.c_str(), 0), LOADER_INVALID_HANDLE);
  EXPECT_THAT(link.codes(), ElementsAre(131, 132, 104, 128, 127, 128));
  link.sent.clear();
  link.reply(100, be16(9));
  scriptGroup(groupWithModules("grp", {"a", "b"}));
  // All lookups succeed, and the first delete's reply 107 ends the call. With force 0 the delete
  // goes out as code 105 instead of 123.
  link.reply(100, be16(21)).reply(100, be16(21)).reply(100, be16(22)).reply(100, be16(22)).reply(107);
  EXPECT_EQ(loaderDeleteJADFile(jad.c_str(), 0), LOADER_MODULE_IN_USE);
  EXPECT_THAT(link.codes(), ElementsAre(131, 132, 104, 128, 127, 128, 127, 105));
}

// The saves go on after a failed one, and the group's result is the first
// failure: a group with a module missing is not reported as saved.
TEST_F(JadOps, SaveGroupGoesOnAfterAFailedSave) {
  const Bytes image = testing::buildModule(testing::ModuleParams{});
  link.reply(100, be16(9));
  scriptGroup(groupWithModules("grp", {"one", "two", "three"}));
  link.reply(100, be16(1));
  scriptSave(1, image);
  // The reply to the second save's sibling list is 105, so that save fails before any download.
  link.reply(100, be16(2)).reply(105);  // the second save fails at its sibling list
  link.reply(100, be16(3));
  scriptSave(3, image);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const LoaderStatus status = loaderSaveGroup("grp", nullptr);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(status, LOADER_TIMEOUT);  // the second save's failure (an unmapped reply), not the last save's 0
  EXPECT_EQ(testing::readFileBytes(dir.file("one.cod")), image);
  // No file is written for the failed save.
  EXPECT_TRUE(testing::readFileBytes(dir.file("two.cod")).empty());
  EXPECT_EQ(testing::readFileBytes(dir.file("three.cod")), image);
}

// A module name that would lead out of the current directory is one failed
// save (15); the other modules are saved all the same.
TEST_F(JadOps, SaveGroupSkipsModuleNamesThatLeadElsewhere) {
  const Bytes image = testing::buildModule(testing::ModuleParams{});
  for (const char* bad : {"../evil", "/tmp/evil", "sub/evil", "a\\b", "..", "esc\x1b[31m"}) {
    SCOPED_TRACE(bad);
    // Clears what the previous iteration sent, so link.codes() covers this run only.
    link.sent.clear();
    link.reply(100, be16(9));
    scriptGroup(groupWithModules("grp", {bad, "fine"}));
    link.reply(100, be16(1));
    scriptSave(1, image);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const LoaderStatus status = loaderSaveGroup("grp", nullptr);
    std::filesystem::current_path(cwd);
    // The bad name is rejected by isPlainModuleName before any request, and that counts as the
    // first failure.
    EXPECT_EQ(status, LOADER_INVALID_HANDLE);  // the skipped module's, though "fine" was saved after it
    EXPECT_EQ(testing::readFileBytes(dir.file("fine.cod")), image);
    EXPECT_THAT(link.codes(), ElementsAre(131, 132, 104, 128, 127, 126, 104));  // only "fine" was asked for
  }
}

TEST_F(JadOps, DeleteGroup) {
  link.reply(100, be16(9));
  scriptGroup(groupWithModules("grp", {"one", "two"}));
  // deleteGroup ignores the result of each guarded module delete, so the group is still deleted
  // and the call returns LOADER_OK.
  link.reply(100, be16(1)).reply(107);  // a failed module delete is not examined
  link.reply(100, be16(2)).reply(100);
  link.reply(100);
  ASSERT_EQ(loaderDeleteGroup("grp", 0), LOADER_OK);
  EXPECT_THAT(link.codes(), ElementsAre(131, 132, 104, 128, 105, 128, 105, 134));

  link.sent.clear();
  link.reply(100, be16(9));
  scriptGroup(groupWithModules("grp", {"one"}));
  // A failed module lookup returns at once, and the group delete (134) is never sent.
  link.reply(105);
  EXPECT_EQ(loaderDeleteGroup("grp", 1), LOADER_INVALID_HANDLE);
  EXPECT_THAT(link.codes(), ElementsAre(131, 132, 104, 128));
}

TEST(JadOpsDisconnected, NeedALink) {
  // No ScopedSessionLink is installed here, so each session operation fails with
  // LOADER_NOT_CONNECTED.
  testing::TempDir dir;
  const std::string jad = dir.write("g.jad", testing::buildJad({{"MIDlet-Name", "G"}, {"QVX-COD-URL", "a.cod"}}));
  EXPECT_EQ(loaderSaveJADFile(jad.c_str(), nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderDeleteJADFile(jad.c_str(), 0), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderSaveGroup("g", nullptr), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderDeleteGroup("g", 0), LOADER_NOT_CONNECTED);
}

}  // namespace
}  // namespace modhaul
