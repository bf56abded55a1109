// The C accessors of module groups: what a C caller builds through them
// reads back through them and through the group's own operations, entries
// a group lacks give LOADER_INVALID_HANDLE, and bad arguments are refused
// without touching the out pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/modhaul.h"

namespace {

// Deleter for Group: the group is released through the exported destroy function, also when an
// ASSERT ends a test early.
struct Release {
  void operator()(CodeModuleGroup* group) const { loaderDestroyModuleGroup(group); }
};
using Group = std::unique_ptr<CodeModuleGroup, Release>;

// Uses EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros can only be used in functions
// returning void. On failure the Group holds null, and a unique_ptr never calls its deleter on
// null.
Group created(const char* name, int32_t flags) {
  CodeModuleGroup* group = nullptr;
  EXPECT_EQ(loaderCreateModuleGroup(name, flags, &group), LOADER_OK);
  return Group(group);
}

TEST(GroupAccess, WhatIsBuiltReadsBack) {
  // The flags are stored as given and must read back unchanged as 0x21.
  Group group = created("app", 0x21);
  CodeModuleGroup* g = group.get();
  ASSERT_EQ(loaderAddModuleGroupModule(g, "app"), LOADER_OK);
  ASSERT_EQ(loaderAddModuleGroupModule(g, "app-1"), LOADER_OK);
  ASSERT_EQ(loaderAddModuleGroupDependency(g, "netlib"), LOADER_OK);
  ASSERT_EQ(loaderAddModuleGroupProperty(g, "MIDlet-1", "App,,app.Main"), LOADER_OK);
  // An empty value is stored so the lookup below can show that "" counts as found, not missing.
  ASSERT_EQ(loaderAddModuleGroupProperty(g, "empty", ""), LOADER_OK);
  ASSERT_EQ(loaderAddModuleGroupText(g, LOADER_GROUP_VENDOR, 0, "Maker"), LOADER_OK);
  ASSERT_EQ(loaderAddModuleGroupText(g, LOADER_GROUP_FRIENDLY_NAME, 0, "App"), LOADER_OK);
  // The friendly name gets a language-0 text and a second one for language 0x0407; the vendor has
  // only the language-0 text.
  ASSERT_EQ(loaderAddModuleGroupText(g, LOADER_GROUP_FRIENDLY_NAME, 0x0407, "Anwendung"), LOADER_OK);

  const char* text = nullptr;
  int32_t flags = 0;
  ASSERT_EQ(loaderGetModuleGroupName(g, &text), LOADER_OK);
  EXPECT_STREQ(text, "app");
  ASSERT_EQ(loaderGetModuleGroupFlags(g, &flags), LOADER_OK);
  EXPECT_EQ(flags, 0x21);
  ASSERT_EQ(loaderGetModuleGroupModule(g, 1, &text), LOADER_OK);
  EXPECT_STREQ(text, "app-1");
  ASSERT_EQ(loaderGetModuleGroupDependency(g, 0, &text), LOADER_OK);
  EXPECT_STREQ(text, "netlib");
  ASSERT_EQ(loaderFindModuleGroupProperty(g, "empty", &text), LOADER_OK);
  EXPECT_STREQ(text, "");
  const char* key = nullptr;
  // Index 0 is the first property added, so key and value must both come from that one entry.
  ASSERT_EQ(loaderGetModuleGroupProperty(g, 0, &key, &text), LOADER_OK);
  EXPECT_STREQ(key, "MIDlet-1");
  EXPECT_STREQ(text, "App,,app.Main");

  // A language's own text, else the text for every language.
  struct Case {
    int32_t kind;
    int32_t languageId;
    const char* expected;
  };
  // Traced: 0x0407 has its own friendly name and gets "Anwendung"; 0x0409 has none, so it gets the
  // language-0 "App"; the vendor has only language 0, so 0x0407 gets "Maker".
  for (const Case& c : {Case{LOADER_GROUP_FRIENDLY_NAME, 0x0407, "Anwendung"},
                        Case{LOADER_GROUP_FRIENDLY_NAME, 0x0409, "App"},
                        Case{LOADER_GROUP_VENDOR, 0x0407, "Maker"}}) {
    SCOPED_TRACE(c.languageId);
    ASSERT_EQ(loaderGetModuleGroupText(g, c.kind, c.languageId, &text), LOADER_OK);
    EXPECT_STREQ(text, c.expected);
  }

  // The same entries through the object's operations, and the image the
  // handheld would store.
  EXPECT_STREQ(g->getModule(0), "app");
  EXPECT_STREQ(g->getVendor(0), "Maker");
  const unsigned char* image = nullptr;
  int32_t size = 0;
  // The C call and a direct serialize must agree in size and in every byte, and the size must be a
  // multiple of four.
  ASSERT_EQ(loaderGetModuleGroupImage(g, &image, &size), LOADER_OK);
  int32_t direct = 0;
  const unsigned char* serialized = g->serialize(&direct);
  ASSERT_EQ(size, direct);
  EXPECT_EQ(size % 4, 0);
  EXPECT_EQ(std::memcmp(image, serialized, static_cast<size_t>(size)), 0);
}

TEST(GroupAccess, MissingEntriesAreInvalidHandles) {
  Group group = created("g", 0);
  CodeModuleGroup* g = group.get();
  ASSERT_EQ(loaderAddModuleGroupModule(g, "m"), LOADER_OK);
  // A sentinel compared by address: if any failing call wrote an out pointer, text or key would no
  // longer equal it.
  const char* untouched = "untouched";
  const char* text = untouched;
  const char* key = untouched;
  // The group holds one module, at index 0, so index 1 is past the end and -1 is negative; both
  // count as missing entries.
  EXPECT_EQ(loaderGetModuleGroupModule(g, 1, &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderGetModuleGroupModule(g, -1, &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderGetModuleGroupDependency(g, 0, &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderGetModuleGroupText(g, LOADER_GROUP_COPYRIGHT, 0, &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderFindModuleGroupProperty(g, "k", &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderGetModuleGroupProperty(g, 0, &key, &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(text, untouched);
  EXPECT_EQ(key, untouched);
}

TEST(GroupAccess, BadArgumentsAreRefused) {
  Group group = created("g", 0);
  CodeModuleGroup* g = group.get();
  const char* text = nullptr;
  const char* key = nullptr;
  int32_t flags = 0;
  const unsigned char* image = nullptr;
  int32_t size = 0;
  // Every call runs while the array is built, and each must be refused with
  // LOADER_INVALID_PARAMETER; SCOPED_TRACE(i) names the failing entry. Kinds 5, -1 and 99 are
  // expected to be treated as unknown kinds.
  const LoaderStatus statuses[] = {
      loaderGetModuleGroupName(nullptr, &text),
      loaderGetModuleGroupName(g, nullptr),
      loaderGetModuleGroupFlags(nullptr, &flags),
      loaderGetModuleGroupFlags(g, nullptr),
      loaderGetModuleGroupModule(nullptr, 0, &text),
      loaderGetModuleGroupDependency(g, 0, nullptr),
      loaderGetModuleGroupText(g, 5, 0, &text),
      loaderGetModuleGroupText(g, -1, 0, &text),
      loaderGetModuleGroupProperty(g, 0, nullptr, &text),
      loaderGetModuleGroupProperty(g, 0, &key, nullptr),
      loaderFindModuleGroupProperty(g, nullptr, &text),
      loaderAddModuleGroupModule(g, nullptr),
      loaderAddModuleGroupModule(nullptr, "m"),
      loaderAddModuleGroupDependency(g, nullptr),
      loaderAddModuleGroupText(g, LOADER_GROUP_VERSION, 0, nullptr),
      loaderAddModuleGroupText(g, 99, 0, "1.0"),
      loaderAddModuleGroupProperty(g, "k", nullptr),
      loaderAddModuleGroupProperty(g, nullptr, "v"),
      loaderGetModuleGroupImage(g, nullptr, &size),
      loaderGetModuleGroupImage(g, &image, nullptr),
  };
  for (size_t i = 0; i < std::size(statuses); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], LOADER_INVALID_PARAMETER);
  }
  // Nothing was added by the refused calls.
  EXPECT_EQ(loaderGetModuleGroupModule(g, 0, &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderGetModuleGroupProperty(g, 0, &key, &text), LOADER_INVALID_HANDLE);
  EXPECT_EQ(loaderGetModuleGroupText(g, LOADER_GROUP_VERSION, 0, &text), LOADER_INVALID_HANDLE);
}

}  // namespace
