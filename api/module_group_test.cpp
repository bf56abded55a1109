#include "api/module_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/locale_code.h"

namespace modhaul {
namespace {

using Bytes = std::vector<uint8_t>;

struct Destroy {
  void operator()(CodeModuleGroup* g) const { g->destroy(); }
};
using Group = std::unique_ptr<DesktopCodeModuleGroupImpl, Destroy>;

Group makeGroup(const char* name, int32_t flags = 0) { return Group(DesktopCodeModuleGroupImpl::create(name, flags)); }

Bytes finished(CodeModuleGroup& group) {
  int32_t size = 0;
  const unsigned char* image = group.serialize(&size);
  return Bytes(image, image + size);
}

// The usual CRC-32, bit by bit, to check the group checksum against.
uint32_t referenceCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

uint32_t storedChecksum(const Bytes& image) {
  return uint32_t{image[4]} | uint32_t{image[5]} << 8 | uint32_t{image[6]} << 16 | uint32_t{image[7]} << 24;
}

TEST(ModuleGroup, CreatedImage) {
  Group group = makeGroup("abc", 3);
  const Bytes image = finished(*group);
  ASSERT_EQ(image.size(), 16u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), Bytes({0xAB, 0x76, 0xD2, 0x7A}));
  EXPECT_EQ(Bytes(image.begin() + 8, image.end()), Bytes({3, 0, 0, 0, 'a', 'b', 'c', 0}));
  EXPECT_EQ(storedChecksum(image), ~referenceCrc32(image.data() + 12, 4));
  EXPECT_EQ(group->getFlags(), 3);
  EXPECT_STREQ(group->getName(), "abc");
}

TEST(ModuleGroup, AddModuleGrowsAndFinishPads) {
  Group group = makeGroup("abc");
  ASSERT_TRUE(group->addModule("lib"));
  EXPECT_EQ(group->imageSize(), 22);
  const Bytes image = finished(*group);
  ASSERT_EQ(image.size(), 24u);
  EXPECT_EQ(Bytes(image.begin() + 16, image.end()), Bytes({0, 0, 'l', 'i', 'b', 0, 0xFF, 0xFF}));
  EXPECT_EQ(storedChecksum(image), ~referenceCrc32(image.data() + 12, 12));
  EXPECT_STREQ(group->getModule(0), "lib");
  EXPECT_EQ(group->getModule(1), nullptr);
}

// A finished image ends in 0 to 3 bytes of 0xFF padding; an entry added
// after it (say, a module added to a group fetched from the handheld, or
// to one whose image was taken) must still be found, with the entries
// before it.
TEST(ModuleGroup, AddingAfterTheImageWasFinishedKeepsEveryEntry) {
  for (const char* name : {"a", "ab", "abc", "abcd"}) {  // padding of 2, 1, 0 and 3 bytes
    SCOPED_TRACE(name);
    Group group = makeGroup(name);
    ASSERT_TRUE(group->addProperty("k", "v"));
    finished(*group);
    ASSERT_TRUE(group->addModule("lib"));
    ASSERT_TRUE(group->addVendor(0, "maker"));
    EXPECT_STREQ(group->getName(), name);
    EXPECT_STREQ(group->getModule(0), "lib");
    EXPECT_STREQ(group->getVendor(0), "maker");
    EXPECT_STREQ(group->findProperty("k"), "v");
    const Bytes image = finished(*group);
    EXPECT_EQ(image.size() % 4, 0u);
    EXPECT_EQ(storedChecksum(image), ~referenceCrc32(image.data() + 12, image.size() - 12));
  }
}

// An image from the handheld may end in more 0xFF than a finish pads
// with: empty entries of type 0xFFFF (which is what padding reads as), or
// an entry of another unknown type whose high byte is 0xFF. An entry added
// to it must be found after the entries before it.
TEST(ModuleGroup, AddingToAnImageFromTheHandheldKeepsEveryEntry) {
  const Bytes head = {0xAB, 0x76, 0xD2, 0x7A, 0, 0, 0, 0, 0, 0, 0, 0, 'g', 0, 0, 0};  // group g, a module entry
  struct Case {
    const char* name;
    std::string module;
    Bytes tail;  // after the module; the image is then padded to a multiple of 4, as a download is
  } cases[] = {
      {"the padding of a finish", "m", {0xFF, 0xFF}},
      {"the padding of a finish, odd", "mm", {0xFF}},
      {"empty entries before the padding", "m", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty entries before the padding, odd", "mm", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"an unknown entry ending in 0xFF", "m", {0x08, 0xFF}},
      {"an unknown entry ending in 0xFF, then padding", "mm", {0x08, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = head;
    image.insert(image.end(), c.module.begin(), c.module.end() + 1);
    image.insert(image.end(), c.tail.begin(), c.tail.end());
    Group group(DesktopCodeModuleGroupImpl::forImage(static_cast<uint32_t>(image.size())));
    ASSERT_NE(group, nullptr);
    std::memcpy(group->image(), image.data(), image.size());
    ASSERT_EQ(group->getModule(0), c.module);
    ASSERT_TRUE(group->addModule("extra"));
    ASSERT_TRUE(group->addProperty("k", "v"));
    EXPECT_EQ(group->getModule(0), c.module);
    EXPECT_STREQ(group->getModule(1), "extra");
    EXPECT_EQ(group->getModule(2), nullptr);
    EXPECT_STREQ(group->findProperty("k"), "v");
  }
}

TEST(ModuleGroup, EntriesOfEachKind) {
  Group group = makeGroup("g");
  ASSERT_TRUE(group->addModule("m0"));
  ASSERT_TRUE(group->addDependency("d0"));
  ASSERT_TRUE(group->addProperty("Key", "v1"));
  ASSERT_TRUE(group->addModule("m1"));
  ASSERT_TRUE(group->addProperty("key", "v2"));
  ASSERT_TRUE(group->addProperty("Key", "v3"));
  ASSERT_TRUE(group->addDescription(0, "desc"));
  ASSERT_TRUE(group->addVersion(0, "1.0"));
  ASSERT_TRUE(group->addVendor(0, "ven"));
  ASSERT_TRUE(group->addCopyright(0, "(c)"));
  EXPECT_STREQ(group->getModule(1), "m1");
  EXPECT_STREQ(group->getDependency(0), "d0");
  EXPECT_EQ(group->getDependency(1), nullptr);
  EXPECT_STREQ(group->findProperty("Key"), "v1");
  EXPECT_STREQ(group->findProperty("key"), "v2");
  EXPECT_EQ(group->findProperty("KEY"), nullptr);
  const char* key = nullptr;
  const char* value = nullptr;
  ASSERT_TRUE(group->getProperty(2, &key, &value));
  EXPECT_STREQ(key, "Key");
  EXPECT_STREQ(value, "v3");
  EXPECT_FALSE(group->getProperty(3, &key, &value));
  EXPECT_STREQ(group->getDescription(0), "desc");
  EXPECT_STREQ(group->getVersion(1033), "1.0");
  EXPECT_STREQ(group->getVendor(0), "ven");
  EXPECT_STREQ(group->getCopyright(0), "(c)");
  EXPECT_EQ(group->getFriendlyName(0), nullptr);
}

TEST(ModuleGroup, LocalisedLookupFallsBackToTheLastTextWithoutLanguage) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, const char*>> entries;
    int32_t asked;
    const char* expected;
  };
  const Case cases[] = {
      {"exact match wins", {{0, "none"}, {1033, "us"}, {2057, "gb"}}, 1033, "us"},
      {"last neutral entry", {{0, "first"}, {2057, "gb"}, {0, "second"}}, 1033, "second"},
      {"unknown identifiers count as neutral", {{12345, "odd"}, {2057, "gb"}}, 1033, "odd"},
      {"language alone is not the country", {{9, "en"}}, 1033, nullptr},
      {"language 0 takes the first neutral", {{0, "first"}, {0, "second"}}, 0, "first"},
      {"nothing", {}, 1033, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group group = makeGroup("g");
    for (const auto& [id, text] : c.entries) ASSERT_TRUE(group->addFriendlyName(id, text));
    const char* got = group->getFriendlyName(c.asked);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_STREQ(got, c.expected);
    }
  }
}

TEST(ModuleGroup, LocaleWordIsStoredLittleEndian) {
  Group group = makeGroup("g");
  ASSERT_TRUE(group->addFriendlyName(1033, "x"));
  const Bytes image = finished(*group);
  // name "g\0" ends at 14; type 3 at 14, locale at 16.
  EXPECT_EQ(Bytes(image.begin() + 14, image.begin() + 22), Bytes({3, 0, 0x53, 0x55, 0x6E, 0x65, 'x', 0}));
}

TEST(LocaleCode, Table) {
  struct Case {
    int32_t id;
    const char* letters;  // nullptr: 0
  };
  const Case cases[] = {
      {1033, "enUS"}, {9, "en"},      {1, "ar"},      {97, "ne"},      {1043, "nlDT"},  {1044, "no"},
      {3082, "es"},   {9225, "enxx"}, {20490, "esPR"}, {2144, "ksIN"}, {0, nullptr},    {23, nullptr},
      {1024, nullptr}, {-1, nullptr}, {20491, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    uint32_t expected = 0;
    if (c.letters != nullptr) {
      char padded[4] = {};
      std::memcpy(padded, c.letters, std::strlen(c.letters));
      for (char letter : padded) expected = (expected << 8) | static_cast<uint8_t>(letter);
    }
    EXPECT_EQ(localeCodeFromLanguageId(c.id), expected);
  }
  int rows = 0;
  for (int32_t id = 0; id < 65536; ++id) rows += localeCodeFromLanguageId(id) != 0 ? 1 : 0;
  EXPECT_EQ(rows, 156);
}

// Images that come from outside are walked without leaving them.
TEST(ModuleGroup, MalformedImagesStayInside) {
  struct Case {
    const char* name;
    Bytes image;
    const char* groupName;
    const char* module0;
  };
  const Bytes head = {0xAB, 0x76, 0xD2, 0x7A, 0, 0, 0, 0, 5, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const Case cases[] = {
      {"name not ended", with({'a', 'b', 'c'}), "", nullptr},
      {"header only", head, "", nullptr},
      {"module text not ended", with({'g', 0, 0, 0, 'm', 'o', 'd'}), "g", nullptr},
      {"unknown type after an entry", with({'g', 0, 3, 0, 1, 2, 3, 4, 'x', 0, 0, 'm'}), "g", nullptr},
      {"whole module", with({'g', 0, 0, 0, 'm', 0}), "g", "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(DesktopCodeModuleGroupImpl::forImage(static_cast<uint32_t>(c.image.size())));
    ASSERT_NE(group, nullptr);
    std::memcpy(group->image(), c.image.data(), c.image.size());
    EXPECT_STREQ(group->getName(), c.groupName);
    if (c.module0 == nullptr) {
      EXPECT_EQ(group->getModule(0), nullptr);
    } else {
      EXPECT_STREQ(group->getModule(0), c.module0);
    }
    EXPECT_EQ(group->getFriendlyName(0), nullptr);
    EXPECT_EQ(group->findProperty("k"), nullptr);
  }
}

// Arbitrary bytes as an image: every getter must stay inside (checked by
// the sanitizer build) and end.
TEST(ModuleGroup, ArbitraryImagesAreReadSafely) {
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t size = random() % 96;
    Group group(DesktopCodeModuleGroupImpl::forImage(size));
    ASSERT_NE(group, nullptr);
    for (uint32_t i = 0; i < size; ++i) {
      // Mostly small values, so that types 0..7 and NULs are common.
      const uint32_t r = random();
      group->image()[i] = static_cast<uint8_t>(r % 4 == 0 ? r >> 8 : r % 9);
    }
    group->getFlags();
    group->getName();
    for (int32_t i = 0; i < 4; ++i) {
      group->getModule(i);
      group->getDependency(i);
      const char* key = nullptr;
      const char* value = nullptr;
      if (group->getProperty(i, &key, &value)) {
        EXPECT_NE(key, nullptr);
        EXPECT_NE(value, nullptr);
      }
    }
    for (int32_t id : {0, 9, 1033}) {
      group->getFriendlyName(id);
      group->getDescription(id);
      group->getVersion(id);
      group->getVendor(id);
      group->getCopyright(id);
    }
    group->findProperty("k");
    int32_t finished = 0;
    group->serialize(&finished);
    EXPECT_EQ(finished % 4, 0);
  }
}

// A handheld may send a group of millions of entries: reading them all in
// order must take one walk of the image, not one per entry. Lookups in any
// order, and adds between them, still find the same entries.
TEST(ModuleGroup, ReadingEveryEntryOfAHugeImage) {
  constexpr int32_t count = 1 << 20;
  const Bytes header = {0xAB, 0x76, 0xD2, 0x7A, 0, 0, 0, 0, 0, 0, 0, 0, 'g', 0};
  Bytes image = header;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t entry[] = {0, 0, static_cast<uint8_t>('a' + i % 26), 0};  // module "a", "b", ...
    image.insert(image.end(), entry, entry + sizeof entry);
  }
  Group group(DesktopCodeModuleGroupImpl::forImage(static_cast<uint32_t>(image.size())));
  ASSERT_NE(group, nullptr);
  std::memcpy(group->image(), image.data(), image.size());
  int32_t read = 0;
  while (const char* name = group->getModule(read)) {
    ASSERT_EQ(name[0], 'a' + read % 26);
    ++read;
  }
  EXPECT_EQ(read, count);
  EXPECT_STREQ(group->getModule(27), "b");
  EXPECT_STREQ(group->getModule(28), "c");
  EXPECT_EQ(group->getDependency(0), nullptr);
  EXPECT_STREQ(group->getModule(29), "d");
  ASSERT_TRUE(group->addModule("last"));
  EXPECT_STREQ(group->getModule(30), "e");
  EXPECT_STREQ(group->getModule(count), "last");
}

TEST(ModuleGroup, ShortImageIsPaddedAndReadsEmpty) {
  Group group(DesktopCodeModuleGroupImpl::forImage(10));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->imageSize(), 12);
  EXPECT_EQ(group->image()[10], 0xFF);
  EXPECT_EQ(group->image()[11], 0xFF);
  EXPECT_STREQ(group->getName(), "");
  int32_t size = 0;
  group->serialize(&size);
  EXPECT_EQ(size, 12);
  Group tiny(DesktopCodeModuleGroupImpl::forImage(1));
  EXPECT_EQ(tiny->getFlags(), 0);
  tiny->serialize(&size);
  EXPECT_EQ(size, 4);
}

// Entries added to an image shorter than its header (a handheld may send
// one) never shrink the buffer below the header that serialize writes.
TEST(ModuleGroup, AddingToAnImageShorterThanItsHeaderStaysInside) {
  for (uint32_t length : {0u, 1u, 4u, 8u}) {
    SCOPED_TRACE(length);
    Group group(DesktopCodeModuleGroupImpl::forImage(length));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(group->addModule("x"));
    int32_t size = 0;
    ASSERT_NE(group->serialize(&size), nullptr);
    EXPECT_EQ(size % 4, 0);
  }
}

}  // namespace
}  // namespace modhaul
