/*
 * Tests the JAD reader: how indexJadText splits key/value text, how the pairs are walked and how
 * jadValue matches keys, how readJadText reads files, and the helpers for JAD directories, joined
 * paths and module names. Each result these functions return is released with std::free, so the
 * tests hold it in Owned. Most tests loop over a table of cases and tag each failure with the
 * case's label.
 */
#include "files/jad_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/testing/module_builder.h"

namespace modhaul {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// std::free matches how the reader's results are released; delete on them would not match the
// allocation.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, Freer>;

Pairs pairsOf(const JadBookmarks* b) {
  Pairs pairs;
  // The walk ends at the first pair whose key is nullptr; keys and values are copied into strings
  // so whole vectors compare with EXPECT_EQ.
  for (JadPair p = firstJadPair(b); p.key != nullptr; p = nextJadPair(p)) pairs.emplace_back(p.key, p.value);
  return pairs;
}

// The text in a heap buffer of exactly its size (with NUL), so that
// AddressSanitizer catches any read past it.
Owned bookmarkExact(const std::string& text) {
  // The copy is freed when this function returns, so the returned index must not point into it; a
  // later read through such a pointer would also be caught.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return Owned(indexJadText(copy.get()));
}

TEST(BookmarkJadTest, KeyValueForms) {
  struct Case {
    const char* what;
    std::string text;
    Pairs pairs;
  };
  // Worked rule: in "Key: long\r\n er" the line break and one leading blank are dropped, giving
  // "longer"; with two blanks only the first goes, giving "long er".
  const std::vector<Case> cases = {
      {"no space", "Key:value", {{"Key", "value"}}},
      {"space before colon", "Key :value", {{"Key", "value"}}},
      {"spaces after colon", "Key:   value", {{"Key", "value"}}},
      {"tab after colon", "Key:\tvalue\n", {{"Key", "value"}}},
      {"trailing blanks stay", "Key: value  \r\nNext: x", {{"Key", "value  "}, {"Next", "x"}}},
      {"continuation joined", "Key: long\r\n er\r\n", {{"Key", "longer"}}},
      {"second space stays", "Key: long\r\n  er", {{"Key", "long er"}}},
      {"blank line before continuation", "Key: long\r\n\r\n er\r\nNext: x", {{"Key", "longer"}, {"Next", "x"}}},
      {"tab then space continues", "Key: long\n\t er", {{"Key", "longer"}}},
      {"tab then text starts a key", "Key: long\n\tNext: x", {{"Key", "long"}, {"Next", "x"}}},
      {"line without colon joins the next key",
       "Key: a\r\nno colon here\r\nNext: b",
       {{"Key", "a"}, {"no colon here\r\nNext", "b"}}},
      {"value on the next line", "Key:\r\n value", {{"Key", "value"}}},
      {"continuation holding nothing", "Key: v\r\n ", {{"Key", "v"}}},
      {"colon inside the value", "URL: http://x/y:z\nA: b", {{"URL", "http://x/y:z"}, {"A", "b"}}},
      {"empty value", "Key:\nNext: 1", {{"Key", ""}, {"Next", "1"}}},
      {"leading blank lines", "\r\n\r\n  Key: v", {{"Key", "v"}}},
      {"high bytes count as blanks", "\xEF\xBB\xBFKey: v", {{"Key", "v"}}},
      {"high bytes end a line break run", "Key: a\n\xC3 b", {{"Key", "ab"}}},
      {"empty key ends the buffer", "A: 1\r\n: 2\r\nB: 3", {{"A", "1"}}},
      {"empty text", "", {}},
      {"only blanks", " \r\n\t ", {}},
      {"no colon at all", "Key value", {}},
      {"key at the end", "A: 1\nDangling", {{"A", "1"}}},
  };
  // Text with no pairs still gives a non-null index, so "nothing found" shows up as an empty list
  // rather than a null result.
  for (const Case& c : cases) {
    Owned b = bookmarkExact(c.text);
    ASSERT_NE(nullptr, b) << c.what;
    EXPECT_EQ(c.pairs, pairsOf(b.get())) << c.what;
  }
}

TEST(BookmarkJadTest, EmptyJadIsOneNul) {
  Owned b = bookmarkExact("");
  ASSERT_NE(nullptr, b);
  // An empty index is a single NUL, so its first key is already absent.
  EXPECT_EQ('\0', b.get()[0]);
}

TEST(BookmarkJadTest, LengthLimit) {
  // 3 bytes of "K: " plus 16380 bytes of value make 16383, the largest text accepted; one byte
  // more makes indexJadText return nullptr.
  std::string text = "K: " + std::string(16383 - 3, 'v');
  Owned b = bookmarkExact(text);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(16380u, std::strlen(jadValue(b.get(), "K")));
  EXPECT_EQ(nullptr, bookmarkExact(text + "v"));
  EXPECT_EQ(nullptr, indexJadText(nullptr));
}

// The worst case for the output size: many tiny pairs and a last value with
// no line break.
TEST(BookmarkJadTest, DenseTextFitsItsBuffer) {
  std::string text;
  while (text.size() + 4 <= 16383) text += "a:b\n";
  text += "c:d";
  Owned b = bookmarkExact(text);
  ASSERT_NE(nullptr, b);
  EXPECT_STREQ("d", jadValue(b.get(), "c"));
}

TEST(GetJadValueTest, PrefixMatchInFileOrder) {
  Owned b = bookmarkExact(
      "MIDlet-Name-Extra: first\nMIDlet-Name: second\nmidlet-vendor: lower\nMIDlet-Vendor: V\nQVX-COD-URL: a.cod\n"
      "QVX-COD-URL-1: b.cod\n");
  struct Case {
    const char* name;
    const char* value;
  };
  // jadValue takes the first key in file order that begins with the name, case-sensitively, so
  // "MIDlet-Name" finds "MIDlet-Name-Extra". An empty name matches the first key. A name longer
  // than every key, or a missing key, gives "" rather than nullptr.
  for (Case c : {Case{"MIDlet-Name", "first"}, Case{"MIDlet-Vendor", "V"}, Case{"QVX-COD-URL-1", "b.cod"},
                 Case{"QVX-COD-URL", "a.cod"}, Case{"", "first"}, Case{"Missing", ""}, Case{"MIDlet-Name-Extra-2", ""}}) {
    EXPECT_STREQ(c.value, jadValue(b.get(), c.name)) << c.name;
  }
  EXPECT_STREQ("", jadValue(nullptr, "A"));
  EXPECT_STREQ("", jadValue(b.get(), nullptr));
}

class ReadJadFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(ReadJadFileTest, SizeLimitAndFailures) {
  // 3 + 16380 = 16383 bytes is accepted; 16384 bytes gives LOADER_JAD_TOO_LARGE. Both a missing
  // file and a directory give LOADER_UNABLE_TO_OPEN_FILE.
  const std::string ok = dir.write("ok.jad", "K: " + std::string(16380, 'v'));
  const std::string tooBig = dir.write("big.jad", "K: " + std::string(16381, 'v'));
  struct Case {
    std::string path;
    LoaderStatus status;
  };
  for (const Case& c : {Case{ok, LOADER_OK}, Case{tooBig, LOADER_JAD_TOO_LARGE},
                        Case{dir.file("missing.jad"), LOADER_UNABLE_TO_OPEN_FILE},
                        Case{dir.path(), LOADER_UNABLE_TO_OPEN_FILE}}) {
    JadBookmarks* b = nullptr;
    EXPECT_EQ(c.status, readJadText(c.path.c_str(), &b)) << c.path;
    // The output pointer is set only on success; each failure leaves it nullptr.
    EXPECT_EQ(c.status == LOADER_OK, b != nullptr);
    std::free(b);
  }
  EXPECT_EQ(LOADER_INVALID_PARAMETER, readJadText(ok.c_str(), nullptr));
}

TEST_F(ReadJadFileTest, ReadsAttributesAndStopsAtNul) {
  // sizeof - 1 drops only the array's own terminator, so the file holds the embedded NUL and the
  // "Hidden" line after it. Reading stops at that NUL.
  static const char text[] = "MIDlet-Name: Game\r\nQVX-COD-URL: game.cod\r\n\0Hidden: yes\r\n";
  const std::string path = dir.write("app.jad", std::string(text, sizeof text - 1));
  JadBookmarks* raw = nullptr;
  ASSERT_EQ(LOADER_OK, readJadText(path.c_str(), &raw));
  Owned b(raw);
  EXPECT_EQ((Pairs{{"MIDlet-Name", "Game"}, {"QVX-COD-URL", "game.cod"}}), pairsOf(b.get()));
}

TEST(JadPathTest, SetPath) {
  struct Case {
    const char* path;
    int32_t length;
    const char* directory;
  };
  // The directory runs up to and including the last separator, and either slash counts. With no
  // separator the result is 0 and no buffer.
  for (Case c : {Case{"c:\\apps\\x.jad", 8, "c:\\apps\\"}, Case{"apps/sub\\x.jad", 9, "apps/sub\\"},
                 Case{"apps\\sub/x.jad", 9, "apps\\sub/"}, Case{"/x.jad", 1, "/"}, Case{"x.jad", 0, nullptr},
                 Case{"", 0, nullptr}}) {
    char* directory = nullptr;
    EXPECT_EQ(c.length, jadDirectory(&directory, c.path)) << c.path;
    if (c.directory == nullptr) {
      EXPECT_EQ(nullptr, directory);
    } else {
      ASSERT_NE(nullptr, directory);
      EXPECT_STREQ(c.directory, directory);
    }
    std::free(directory);
  }
  EXPECT_EQ(0, jadDirectory(nullptr, "a/b"));
}

TEST(JadPathTest, JoinJadPath) {
  struct Case {
    const char* value;
    int32_t directoryLength;
    const char* joined;
  };
  // The first directoryLength bytes of "apps/" are joined to the value: 3 gives "app" + "a.cod". A
  // value starting with a slash or backslash, one holding a colon, and a length of zero or below
  // all give nullptr.
  for (Case c : {Case{"a.cod", 5, "apps/a.cod"}, Case{"sub/a.cod", 5, "apps/sub/a.cod"}, Case{"\\a.cod", 5, nullptr},
                 Case{"/a.cod", 5, nullptr}, Case{"c:a.cod", 5, nullptr}, Case{"http://host/a.cod", 5, nullptr},
                 Case{"a.cod", 0, nullptr}, Case{"a.cod", -1, nullptr}, Case{"a.cod", 3, "appa.cod"}}) {
    Owned joined(joinJadPath("apps/", c.directoryLength, c.value));
    if (c.joined == nullptr) {
      EXPECT_EQ(nullptr, joined) << c.value;
    } else {
      ASSERT_NE(nullptr, joined) << c.value;
      EXPECT_STREQ(c.joined, joined.get());
    }
  }
}

TEST(JadPathTest, CodUrlToModuleName) {
  struct Case {
    const char* value;
    const char* name;
  };
  // Only a lowercase ".cod" at the very end is cut; ".cod" alone gives "", still a non-null
  // buffer.
  for (Case c : {Case{"a.cod", "a"}, Case{"a.COD", "a.COD"}, Case{"a.cod.bak", "a.cod.bak"}, Case{".cod", ""},
                 Case{"dir.cod/a", "dir.cod/a"}, Case{"noext", "noext"}, Case{"", ""}}) {
    Owned name(codUrlToModuleName(c.value));
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ(c.name, name.get()) << c.value;
  }
}

}  // namespace
}  // namespace modhaul
