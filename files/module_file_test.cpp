/*
 * Tests the module image readers against images made by the module builder: the validity check,
 * the header field accessors, lookups of names, versions and siblings by index, the dependency and
 * sibling name lists, and the image hash. Most tests copy an image into an ExactImage so that any
 * read past its end shows under AddressSanitizer. Broken and truncated images must give absent
 * entries, never views outside the buffer. The name list tests chain collect calls across modules,
 * with and without a NameSet, to check that repeats are dropped.
 */
#include "files/module_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/testing/module_builder.h"
#include "base/sha1.h"
#include "base/wire.h"

namespace modhaul {
namespace {

using testing::buildBrokenModule;
using testing::buildModule;
using testing::ModuleFault;
using testing::ModuleParams;

// A heap copy of exactly the image's bytes, so that AddressSanitizer sees
// any read past its end.
struct ExactImage {
  // At least one byte is allocated, so an empty image still gets a non-null pointer while length
  // stays 0.
  explicit ExactImage(const std::vector<uint8_t>& v) : bytes(new uint8_t[v.size() ? v.size() : 1]), length(v.size()) {
    if (!v.empty()) std::memcpy(bytes.get(), v.data(), v.size());
  }
  std::unique_ptr<uint8_t[]> bytes;
  size_t length;
  const uint8_t* data() const { return bytes.get(); }
};

// Null data maps to "<absent>", so an absent entry never compares equal to an empty string.
std::string str(TextView v) { return v.data ? std::string(v.data, static_cast<size_t>(v.length)) : "<absent>"; }

ModuleParams richSpec() {
  ModuleParams s;
  s.name = "app-1";
  s.version = "3.4.5";
  // With the own module at index 0, these give six modules; index i names reference i-1, so index
  // 2 is "lib-2" with version "1.1" and index 5 is "my-tool".
  s.references = {{"lib-1", "1.0"}, {"lib-2", "1.1"}, {"lib", "1.2"}, {"app-2", "0.9"}, {"my-tool", "7"}};
  s.siblings = {"app-1", "app-2", "app-3"};
  s.classCount = 4;
  return s;
}

TEST(ModuleImageTest, Validity) {
  std::vector<uint8_t> valid = buildModule(ModuleParams());
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    bool valid;
  };
  // The check accepts the first 48 bytes of a valid image but refuses 47, so it reads header
  // fields only and never needs the sections.
  std::vector<uint8_t> exactly48(valid.begin(), valid.begin() + 48);
  std::vector<uint8_t> created30 = valid;
  // Pairs with kTooOld: 0x30000000 is accepted, one less is refused.
  testing::patchLE32(created30, 12, 0x30000000);
  const std::vector<Case> cases = {
      {"built", valid, true},
      {"48 bytes", exactly48, true},
      {"47 bytes", buildBrokenModule(ModuleParams(), ModuleFault::kTruncated), false},
      {"bad magic", buildBrokenModule(ModuleParams(), ModuleFault::kBadMagic), false},
      {"created 0x2FFFFFFF", buildBrokenModule(ModuleParams(), ModuleFault::kTooOld), false},
      {"created 0x30000000", created30, true},
      {"code size 6", buildBrokenModule(ModuleParams(), ModuleFault::kOddCodeSize), false},
      {"odd data size", buildBrokenModule(ModuleParams(), ModuleFault::kOddDataSize), false},
      // Offsets and section sizes are not part of the test.
      {"sections past end", buildBrokenModule(ModuleParams(), ModuleFault::kSectionsPastEnd), true},
      {"name outside", buildBrokenModule(ModuleParams(), ModuleFault::kNameOffsetOutside), true},
  };
  for (const Case& c : cases) {
    const ExactImage image(c.image);
    EXPECT_EQ(c.valid, isValidModuleImage(image.data(), image.length)) << c.what;
  }
}

TEST(ModuleImageTest, HeaderFields) {
  ModuleParams s;
  s.codeSize = 20;
  s.created = 0x61234567;
  // 0x0021 reads back as flags 4 and 0x0001 alone as 0, so only the 0x0020 bit reaches
  // moduleFlags' result.
  s.flags = 0x0020 | 0x0001;
  const std::vector<uint8_t> v = buildModule(s);
  EXPECT_EQ(0x61234567u, moduleCreationTime(v.data()));
  EXPECT_EQ(4, moduleFlags(v.data()));
  EXPECT_EQ(20, moduleCodeSize(v.data()));
  // With no trailing bytes, the data section is everything after the 44-byte header and the 20
  // code bytes.
  EXPECT_EQ(static_cast<int32_t>(v.size()) - 44 - 20, moduleDataSize(v.data()));
  // The hashed length covers the whole image here because nothing follows the data section.
  EXPECT_EQ(static_cast<int32_t>(v.size()), moduleImageHashLength(v.data()));
  s.flags = 0x0001;
  EXPECT_EQ(0, moduleFlags(buildModule(s).data()));
  s.extraDataBytes = 101;
  const std::vector<uint8_t> bigger = buildModule(s);
  // Padding the new section up to a multiple of 4 moves its size by 100 or 104 rather than 101,
  // which the tolerance of 3 covers.
  EXPECT_NEAR(moduleDataSize(v.data()) + 101, moduleDataSize(bigger.data()), 3);  // padding to 4
  EXPECT_TRUE(isValidModuleImage(bigger.data(), bigger.size()));
}

TEST(ModuleImageTest, LookupsByIndex) {
  // Version 1 keeps the table end at D+6 and versions 2 and 5 keep it at D+28, so both slots are
  // read.
  for (uint8_t formatVersion : {uint8_t{1}, uint8_t{2}, uint8_t{5}}) {
    ModuleParams s = richSpec();
    s.formatVersion = formatVersion;
    const ExactImage image(buildModule(s));
    const uint8_t* p = image.data();
    const size_t n = image.length;
    SCOPED_TRACE(formatVersion);
    EXPECT_EQ(6, moduleCount(p, n));
    EXPECT_EQ(4, classCount(p, n));
    EXPECT_EQ(3, siblingCount(p, n));
    EXPECT_EQ(8, literalDataSize(p, n));
    EXPECT_EQ("app-1", str(moduleNameAt(p, n, 0)));
    EXPECT_EQ("my-tool", str(moduleNameAt(p, n, 5)));
    EXPECT_EQ("3.4.5", str(moduleVersionAt(p, n, 0)));
    EXPECT_EQ("1.1", str(moduleVersionAt(p, n, 2)));
    EXPECT_EQ("app-3", str(siblingNameAt(p, n, 2)));
    // Negative, one-past-last and far indices all give absent views: null data and zero length.
    for (int32_t outside : {-1, 6, 1000}) {
      EXPECT_EQ(nullptr, moduleNameAt(p, n, outside).data);
      EXPECT_EQ(0, moduleVersionAt(p, n, outside).length);
    }
    EXPECT_EQ(nullptr, siblingNameAt(p, n, 3).data);
  }
}

// Own and sibling names are cut to 128 bytes; a sibling shorter than that and the version come
// back at their full length.
TEST(ModuleImageTest, NamesStopAt128VersionsDoNot) {
  ModuleParams s;
  s.name = std::string(200, 'n');
  s.siblings = {std::string(130, 's'), "short"};
  s.version = std::string(300, 'v');
  const ExactImage image(buildModule(s));
  EXPECT_EQ(128, moduleNameAt(image.data(), image.length, 0).length);
  EXPECT_EQ(128, siblingNameAt(image.data(), image.length, 0).length);
  EXPECT_EQ(5, siblingNameAt(image.data(), image.length, 1).length);
  EXPECT_EQ(300, moduleVersionAt(image.data(), image.length, 0).length);
}

// The sibling count is (table end - 58) / 2 taken as an 8-bit value: 60 gives 1, 58 + 512 gives
// 256 which wraps to 0, 58 + 600 gives 300 which leaves 44, and 56 gives -1 which wraps to 255.
TEST(ModuleImageTest, SiblingCountWrapsAsAnEightBitNumber) {
  std::vector<uint8_t> v = buildModule(ModuleParams());
  const size_t d = static_cast<size_t>(testing::dataSectionOffset(v));
  // One class, one module: the used table ends at 52 + 2 * 3 = 58.
  struct Case {
    uint16_t tableEnd;
    int32_t count;
  };
  for (Case c : {Case{58, 0}, Case{60, 1}, Case{58 + 2 * 256, 0}, Case{58 + 2 * 300, 44}, Case{56, 255}}) {
    // Default params use format version 2, so the table end sits at D+28.
    testing::patchLE16(v, d + 28, c.tableEnd);
    EXPECT_EQ(c.count, siblingCount(v.data(), v.size())) << c.tableEnd;
  }
}

// Entries that point outside the image are absent; nothing is read past
// the end of the image whatever its offsets say.
TEST(ModuleImageTest, EntriesOutsideTheImageAreAbsent) {
  const ModuleParams s = richSpec();
  struct Case {
    ModuleFault fault;
    bool ownNamePresent;
  };
  // Only a far table end or oversized section sizes leave the own name readable; the other faults
  // put it out of reach.
  for (Case c : {Case{ModuleFault::kNameOffsetOutside, false}, Case{ModuleFault::kNameUnterminated, false},
                 Case{ModuleFault::kTableEndOutside, true}, Case{ModuleFault::kDataHeaderOutside, false},
                 Case{ModuleFault::kSectionsPastEnd, true}}) {
    const ExactImage image(buildBrokenModule(s, c.fault));
    SCOPED_TRACE(static_cast<int>(c.fault));
    EXPECT_EQ(c.ownNamePresent, moduleNameAt(image.data(), image.length, 0).data != nullptr);
    // Indices up to 300 reach past any count the faults can produce, including a wrapped sibling
    // count of up to 255.
    for (int32_t i = 0; i < 300; ++i) {
      for (TextView v : {moduleNameAt(image.data(), image.length, i), moduleVersionAt(image.data(), image.length, i),
                         siblingNameAt(image.data(), image.length, i)}) {
        if (v.data == nullptr) continue;
        // Each view that is present must start and end inside the exact allocation.
        const uint8_t* start = reinterpret_cast<const uint8_t*>(v.data);
        EXPECT_GE(start, image.data());
        EXPECT_LE(start + v.length, image.data() + image.length);
      }
    }
    // The list calls are checked only by not reading or writing out of bounds, which the sanitizer
    // would report.
    std::vector<char> list(4096);
    collectDependencyNames(image.data(), image.length, list.data(), 0, 4096);
    collectSiblingNames(image.data(), image.length, list.data(), 0, 4096);
  }
}

// Every prefix of a valid image, as a separate exact allocation: lookups
// and lists stay inside whatever is left.
TEST(ModuleImageTest, EveryTruncationStaysInside) {
  const std::vector<uint8_t> full = buildModule(richSpec());
  // Every length from 0 up to and including the full size is tried, each as its own allocation.
  for (size_t n = 0; n <= full.size(); ++n) {
    const ExactImage image(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
    for (int32_t i = 0; i < 8; ++i) {
      moduleNameAt(image.data(), n, i);
      moduleVersionAt(image.data(), n, i);
      siblingNameAt(image.data(), n, i);
    }
    literalDataSize(image.data(), n);
    char list[256];
    collectDependencyNames(image.data(), n, list, 0, sizeof list);
    collectSiblingNames(image.data(), n, list, 0, sizeof list);
    uint8_t hash[20];
    // The hash needs every byte the header announces, so only the untruncated image hashes.
    EXPECT_EQ(n == full.size() ? LOADER_OK : LOADER_INVALID_CODE_FILE, moduleImageHash(image.data(), n, hash)) << n;
  }
}

// Walks the NUL-separated names up to `used`, stepping past each name and its NUL.
std::vector<std::string> splitList(const char* list, uint32_t used) {
  std::vector<std::string> names;
  for (uint32_t pos = 0; pos < used;) {
    names.emplace_back(list + pos);
    pos += static_cast<uint32_t>(names.back().size()) + 1;
  }
  return names;
}

TEST(NameListTest, DependencyBaseNames) {
  ModuleParams s = richSpec();
  s.references.push_back({"plain", "1"});
  s.references.push_back({"-dashfirst", "1"});  // base name empty: never listed
  // Names are reduced to the part before the first '-': lib-1, lib-2 and lib collapse to lib,
  // my-tool becomes my, and app-2 matches the own base name app from app-1.
  const ExactImage image(buildModule(s));
  char list[256];
  const uint32_t used = collectDependencyNames(image.data(), image.length, list, 0, sizeof list);
  // lib-1, lib-2 and lib appear once as lib; app-2 shares the own base name.
  EXPECT_EQ((std::vector<std::string>{"lib", "my", "plain"}), splitList(list, used));
}

TEST(NameListTest, ListsContinueAcrossModulesWithoutRepeats) {
  ModuleParams a, b;
  a.name = "a";
  a.references = {{"net", "1"}, {"ui-2", "1"}};
  a.siblings = {"a", "b"};
  b.name = "b";
  b.references = {{"ui-1", "1"}, {"store", "1"}, {"a", "1"}};
  b.siblings = {"a", "b", "c"};
  const ExactImage ia(buildModule(a)), ib(buildModule(b));
  // The same lists whether repeats are found by scanning or in a set.
  for (bool withSet : {false, true}) {
    SCOPED_TRACE(withSet ? "with a name set" : "scanning");
    NameSet set;
    NameSet* listed = withSet ? &set : nullptr;
    char list[256];
    uint32_t used = collectDependencyNames(ia.data(), ia.length, list, 0, sizeof list, listed);
    // Passing the previous `used` as the start offset appends b's names after a's; ui from ui-1 is
    // already listed and is skipped.
    used = collectDependencyNames(ib.data(), ib.length, list, used, sizeof list, listed);
    EXPECT_EQ((std::vector<std::string>{"net", "ui", "store", "a"}), splitList(list, used));

    // Cleared so the dependency name "a" does not keep "a" out of the sibling list.
    set.clear();
    used = collectSiblingNames(ia.data(), ia.length, list, 0, sizeof list, listed);
    used = collectSiblingNames(ib.data(), ib.length, list, used, sizeof list, listed);
    // Each module's own name is left out of its sibling list: a contributes b, and b contributes a
    // and c.
    EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), splitList(list, used));
    // The set is filled only when it is passed in, so the scanning run leaves it empty.
    if (withSet) {
      EXPECT_EQ(set.size(), 3u);
    }
  }
}

// A name that does not fit is neither written nor counted as listed, so a
// later, larger list could still take it.
TEST(NameListTest, ANameThatDidNotFitIsNotInTheSet) {
  ModuleParams s;
  s.name = "app";
  s.siblings = {"app", "first", "second"};
  const ExactImage image(buildModule(s));
  NameSet listed;
  char list[10];  // "first\0" fits, "second\0" does not
  // "first\0" takes 6 of the 10 bytes; "second\0" needs 7 more and does not fit.
  const uint32_t used = collectSiblingNames(image.data(), image.length, list, 0, sizeof list, &listed);
  // A `used` at or past the list size is how a full list is reported.
  EXPECT_GE(used, sizeof list);
  EXPECT_EQ(listed, (NameSet{"first"}));
}

// "lib\0my\0" takes 7 bytes; with the closing NUL the list needs 8.
TEST(NameListTest, FullWhenTheClosingNulWouldNotFit) {
  ModuleParams s;
  s.name = "app";
  s.references = {{"lib", "1"}, {"my", "1"}};
  const ExactImage image(buildModule(s));
  struct Case {
    uint32_t size;
    bool full;
  };
  for (Case c : {Case{8, false}, Case{7, true}, Case{4, true}, Case{1, true}, Case{0, true}}) {
    // One extra byte set to 'X' sits just past the allowed size, so any write beyond `size`
    // changes it.
    std::vector<char> list(c.size + 1, 'X');
    const uint32_t used = collectDependencyNames(image.data(), image.length, list.data(), 0, c.size);
    // At size 8 everything fits, including the closing NUL; from 7 down the list is full.
    EXPECT_EQ(c.full, used >= c.size) << c.size;
    EXPECT_EQ('X', list[c.size]) << "wrote past the list at size " << c.size;
  }
}

TEST(ModuleImageTest, HashCoversHeaderAndSectionsOnly) {
  ModuleParams s;
  const std::vector<uint8_t> bare = buildModule(s);
  s.trailingBytes = 13;
  const std::vector<uint8_t> trailing = buildModule(s);
  uint8_t h1[20], h2[20], expected[20];
  ASSERT_EQ(LOADER_OK, moduleImageHash(bare.data(), bare.size(), h1));
  ASSERT_EQ(LOADER_OK, moduleImageHash(trailing.data(), trailing.size(), h2));
  // The bare image has no trailing bytes, so its hash must equal SHA-1 over all of its bytes.
  sha1Digest(bare.data(), static_cast<int32_t>(bare.size()), expected, 20);
  EXPECT_EQ(0, std::memcmp(h1, h2, 20));
  EXPECT_EQ(0, std::memcmp(h1, expected, 20));
}

}  // namespace
}  // namespace modhaul
