/*
 * Checks the file-name helpers against tables of paths: each Parts row gives the expected
 * extension, base name and JAD flag, and each codSuffix row gives the text left after a terminator
 * is written at the returned position.
 */
#include "cli/file_names.h"

#include <string>

#include <gtest/gtest.h>

namespace modhaul::cli {
namespace {

TEST(FileNames, Parts) {
  struct Case {
    const char* path;
    const char* extension;
    const char* base;
    bool jad;
  } cases[] = {
      {"app.cod", ".cod", "app", false},
      {"C:\\dir\\net_x.cod", ".cod", "net_x", false},
      {"/tmp/x.y/app", "", "app", false},
      {"dir.d/app.JAD", ".JAD", "app", true},
      {"a.b.jad", ".jad", "a.b", true},
      {"c:app.jad", ".jad", "app", true},
      {"noext", "", "noext", false},
      {"", "", "", false},
      {".jad", ".jad", "", true},
  };
  // The rows cover a dot inside a directory part ("/tmp/x.y/app" has no extension), a drive colon
  // as separator, and a bare ".jad", whose base is empty but which still counts as JAD.
  for (const Case& c : cases) {
    EXPECT_STREQ(extensionOf(c.path), c.extension) << c.path;
    EXPECT_EQ(baseNameOf(c.path), c.base) << c.path;
    EXPECT_EQ(isJadFile(c.path), c.jad) << c.path;
  }
}

TEST(FileNames, CodSuffixIsExactAtTheLastDot) {
  struct Case {
    const char* text;
    const char* cut;  // the text after cutting, or null when nothing is cut
  } cases[] = {
      {"foo.cod", "foo"},
      {"foo.COD", nullptr},
      {"foo", nullptr},
      {"a.cod.b", nullptr},
      {"dir.x/foo.cod", "dir.x/foo"},
      {".cod", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // text.data() gives writable storage because the returned pointer points into it; "a.cod.b"
    // finds nothing, since its last dot starts ".b".
    char* suffix = codSuffix(text.data());
    if (c.cut == nullptr) {
      EXPECT_EQ(suffix, nullptr) << c.text;
    } else {
      ASSERT_NE(suffix, nullptr) << c.text;
      *suffix = '\0';
      EXPECT_STREQ(text.c_str(), c.cut);
    }
  }
}

}  // namespace
}  // namespace modhaul::cli
