/*
 * Drives the exported group functions against a ScriptedLink installed as the session link of each
 * test. Replies queued with reply() are consumed in order by the code under test. codes() and
 * packets() record what was sent, so each test checks both the returned status and the exact
 * command sequence. groupImage builds real serialized groups for the scripted handheld to hand
 * back, which lets fetch and replace be tested on name, friendly name and vendor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/modhaul.h"
#include "api/module_group.h"
#include "api/testing/scripted_link.h"

namespace modhaul {
namespace {

using ::testing::ElementsAre;
using namespace modhaul::testing;

struct GroupText {
  const char* name;
  const char* friendly = nullptr;
  const char* vendor = nullptr;
};

// The finished image of a group.
Bytes groupImage(const GroupText& g) {
  DesktopCodeModuleGroupImpl* group = DesktopCodeModuleGroupImpl::create(g.name, 0);
  if (g.friendly != nullptr) group->addFriendlyName(0, g.friendly);
  if (g.vendor != nullptr) group->addVendor(0, g.vendor);
  int32_t size = 0;
  const unsigned char* image = group->serialize(&size);
  Bytes bytes(image, image + size);
  group->destroy();
  return bytes;
}

class GroupOps : public ::testing::Test {
 protected:
  // The handheld's answer to 132: the size, then the image in one 'd'.
  void scriptGroup(const Bytes& image) {
    link.reply(100, be32(static_cast<uint32_t>(image.size()))).reply(100, image);
  }

  ScriptedLink link;
  ScopedSessionLink installed{&link};
};

TEST_F(GroupOps, CreateNeedsNoLink) {
  setSessionLinkForTesting(nullptr);
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderCreateModuleGroup("abc", 3, &group), LOADER_OK);
  EXPECT_STREQ(group->getName(), "abc");
  EXPECT_EQ(loaderPutModuleGroup(group), LOADER_NOT_CONNECTED);
  // This call is refused before its arguments are touched, so group still points at the created
  // group used by the calls below.
  EXPECT_EQ(loaderGetModuleGroup(1, &group), LOADER_NOT_CONNECTED);
  EXPECT_EQ(loaderReplaceModuleGroup(group), LOADER_NOT_CONNECTED);
  group->destroy();
}

// C callers cannot reach destroy() through the object: the exported
// function releases the group (a leak shows in the sanitizer builds).
TEST_F(GroupOps, ReleasedThroughTheExportedFunction) {
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderCreateModuleGroup("abc", 0, &group), LOADER_OK);
  ASSERT_TRUE(group->addModule("abc"));
  EXPECT_EQ(loaderDestroyModuleGroup(group), LOADER_OK);
  EXPECT_EQ(loaderDestroyModuleGroup(nullptr), LOADER_OK);
}

TEST_F(GroupOps, HandlesAndLookup) {
  uint16_t handles[4];
  int32_t count = 0;
  link.reply(100, cat({be16(1), be16(2)}));
  ASSERT_EQ(loaderGetModuleGroupHandles(handles, 4, &count), LOADER_OK);
  EXPECT_EQ(count, 2);
  uint16_t handle = 0;
  link.reply(100, be16(0x4321));
  ASSERT_EQ(loaderGetModuleGroupHandle("app:vendor", &handle), LOADER_OK);
  EXPECT_EQ(handle, 0x4321);
  link.reply(105);
  EXPECT_EQ(loaderDeleteModuleGroup(0x4321), LOADER_INVALID_HANDLE);
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].first, header(130));
  // The name is sent as its 10 characters without a terminator.
  EXPECT_EQ(packets[1].first, header(131, 0, 10));
  EXPECT_EQ(packets[1].second, text("app:vendor", false));
  EXPECT_EQ(packets[2].first, header(134, 0, 2));
  EXPECT_EQ(packets[2].second, be16(0x4321));
}

TEST_F(GroupOps, GetDownloadsTheImage) {
  const Bytes image = groupImage({"grp", "Friendly", "Vendor"});
  link.reply(100, be32(static_cast<uint32_t>(image.size())));
  // The image arrives in two pieces, the first of 10 bytes; the codes check below shows three 104
  // packets going out after the 132 request.
  link.reply(110, Bytes(image.begin(), image.begin() + 10)).reply(0);
  link.reply(100, Bytes(image.begin() + 10, image.end()));
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderGetModuleGroup(0x10007, &group), LOADER_OK);
  EXPECT_STREQ(group->getName(), "grp");
  EXPECT_STREQ(group->getVendor(0), "Vendor");
  group->destroy();
  EXPECT_THAT(link.codes(), ElementsAre(132, 104, 104, 104));
  EXPECT_EQ(link.packets()[0].second, be16(7));
}

TEST_F(GroupOps, GetPadsAnOddSize) {
  // Ten bytes of 0x41 arrive. The group's buffer is 12 bytes long, with the two extra bytes
  // reading 0xFF, and the name is empty because these bytes hold none.
  link.reply(100, be32(10)).reply(100, Bytes(10, 0x41));
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderGetModuleGroup(1, &group), LOADER_OK);
  int32_t size = 0;
  const unsigned char* image = static_cast<DesktopCodeModuleGroupImpl*>(group)->image();
  EXPECT_EQ(static_cast<DesktopCodeModuleGroupImpl*>(group)->imageSize(), 12);
  EXPECT_EQ(Bytes(image + 8, image + 12), Bytes({0x41, 0x41, 0xFF, 0xFF}));
  EXPECT_STREQ(group->getName(), "");  // no name inside the image
  group->serialize(&size);
  group->destroy();
}

TEST_F(GroupOps, GetFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLink&)> script;
    LoaderStatus expected;
  };
  // In "download lost", 40 bytes are promised but only 8 arrive. In "piece too large", 8 arrive
  // for a promised 4. Both end in LOADER_TIMEOUT.
  const Case cases[] = {
      {"refused", [](ScriptedLink& l) { l.reply(105); }, LOADER_INVALID_HANDLE},
      {"no size", [](ScriptedLink& l) { l.reply(100, {1}); }, LOADER_TIMEOUT},
      {"absurd size", [](ScriptedLink& l) { l.reply(100, be32(0xFFFFFFF0)); }, LOADER_OUT_OF_MEMORY},
      {"download lost", [](ScriptedLink& l) { l.reply(100, be32(40)).reply(110, Bytes(8, 1)); }, LOADER_TIMEOUT},
      {"piece too large", [](ScriptedLink& l) { l.reply(100, be32(4)).reply(100, Bytes(8, 1)); }, LOADER_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies left over from the previous case are cleared so each case runs on its own script; a
    // failing get must leave group null.
    link.incoming.clear();
    c.script(link);
    CodeModuleGroup* group = nullptr;
    EXPECT_EQ(loaderGetModuleGroup(1, &group), c.expected);
    EXPECT_EQ(group, nullptr);
  }
}

TEST_F(GroupOps, PutSendsTheFinishedImage) {
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderCreateModuleGroup("abc", 0, &group), LOADER_OK);
  // 300 copies of the same module name serialize to 4216 bytes, which are sent in three data
  // pieces.
  for (int i = 0; i < 300; ++i) group->addModule("module-name");  // 4216 bytes
  for (int i = 0; i < 4; ++i) link.reply(100);
  ASSERT_EQ(loaderPutModuleGroup(group), LOADER_OK);
  int32_t size = 0;
  const unsigned char* image = group->serialize(&size);
  ASSERT_EQ(size, 4216);
  const auto packets = link.packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].first, header(133, 0, 4));
  EXPECT_EQ(packets[0].second, be32(4216));
  // The last piece carries 136 bytes, so the first two carry the other 4080; joined, the three
  // equal the serialized image.
  EXPECT_EQ(packets[3].first, header(104, 0, 136));
  EXPECT_EQ(cat({packets[1].second, packets[2].second, packets[3].second}), Bytes(image, image + size));

  link.sent.clear();
  // This time the first piece is answered with 106, which the put reports as
  // LOADER_FILESYSTEM_FULL.
  link.reply(100).reply(106);
  EXPECT_EQ(loaderPutModuleGroup(group), LOADER_FILESYSTEM_FULL);
  group->destroy();
}

TEST_F(GroupOps, ReplaceDeletesWhatTheNewGroupSupersedes) {
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderCreateModuleGroup("app:acme", 0, &group), LOADER_OK);
  group->addFriendlyName(0, "App");
  group->addVendor(0, "Acme");

  // Five handles; the scripts below answer the fetch of each in order, with a delete reply after
  // groups 1 and 2.
  link.reply(100, cat({be16(1), be16(2), be16(3), be16(4), be16(5)}));
  scriptGroup(groupImage({"app:acme", "Other", "Texts"}));  // same name: deleted
  link.reply(100);
  scriptGroup(groupImage({"renamed", "App", "Acme"}));  // same friendly name and vendor: deleted
  link.reply(105);                                      // (a failed delete is ignored)
  scriptGroup(groupImage({"other", "App", "Elsewhere"}));  // another vendor: stays
  link.reply(105);                                         // group 4 cannot be fetched: skipped
  scriptGroup(groupImage({"plain"}));                      // no texts: stays
  link.reply(100).reply(100);                              // the put
  ASSERT_EQ(loaderReplaceModuleGroup(group), LOADER_OK);
  // Traced: 130 lists the handles. Each fetch is a 132 plus one 104 for its image, except group 4,
  // whose 132 is refused. The 134 deletes follow groups 1 and 2. 133 and its 104 are the put.
  EXPECT_THAT(link.codes(), ElementsAre(130, 132, 104, 134, 132, 104, 134, 132, 104, 132, 132, 104, 133, 104));
  const auto packets = link.packets();
  // The two delete packets carry handles 1 and 2, so groups 3 to 5 stay.
  EXPECT_EQ(packets[3].second, be16(1));
  EXPECT_EQ(packets[6].second, be16(2));
  group->destroy();
}

TEST_F(GroupOps, ReplacePutsEvenWhenTheListFails) {
  CodeModuleGroup* group = nullptr;
  ASSERT_EQ(loaderCreateModuleGroup("g", 0, &group), LOADER_OK);
  // A 113 answer fails the handle list, so no group is fetched, yet the put still goes out.
  link.reply(113).reply(100).reply(100);
  EXPECT_EQ(loaderReplaceModuleGroup(group), LOADER_OK);
  EXPECT_THAT(link.codes(), ElementsAre(130, 133, 104));
  group->destroy();
}

}  // namespace
}  // namespace modhaul
