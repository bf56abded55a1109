/*
 * Checks names that stay in their folder against ones that could leave it, including a UTF-8 name
 * and an embedded NUL.
 */
#include "base/plain_name.h"

#include <gtest/gtest.h>

#include <string>

namespace modhaul {
namespace {

// ".hidden" and "a.b.c" pass because single dots are allowed; only two in a row fail, wherever
// they stand.
TEST(PlainName, OnlyNamesThatStayInTheirFolder) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"netlib", true},   {"game-1", true},     {"a.b.c", true},      {".hidden", true},
      {"caf\xC3\xA9", true}, {"", true},        {"../x", false},      {"a/b", false},
      {"a\\b", false},    {"..", false},        {"x..", false},       {"/etc/passwd", false},
      {"tab\there", false}, {"del\x7F", false}, {std::string("nul\0x", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPlainModuleName(c.name.data(), c.name.size()), c.plain);
  }
}

}  // namespace
}  // namespace modhaul
