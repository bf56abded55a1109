#include "cli/event_follow.h"

#include <gtest/gtest.h>

namespace modhaul::cli {
namespace {

TEST(EventFollow, OverlapFindsTheEntriesAlreadyPrinted) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    List before;
    List now;
    size_t seen;
  };
  const Case cases[] = {
      {"first poll", {}, {"a", "b"}, 0},
      {"nothing new", {"a", "b"}, {"a", "b"}, 2},
      {"one appended", {"a", "b"}, {"a", "b", "c"}, 2},
      {"full log drops its oldest", {"a", "b", "c", "d"}, {"c", "d", "e", "f"}, 2},
      {"wrapped past everything seen", {"a", "b"}, {"x", "y"}, 0},
      {"cleared", {"a", "b", "c"}, {}, 0},
      {"cleared, then new entries", {"a", "b", "c"}, {"n"}, 0},
      {"identical entries count once each", {"a", "a"}, {"a", "a", "a"}, 2},
      {"the longest overlap wins", {"x", "a", "b", "a"}, {"a", "b", "a", "c"}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(seenOverlap(c.before, c.now), c.seen) << c.what;
}

}  // namespace
}  // namespace modhaul::cli
