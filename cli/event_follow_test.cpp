#include "cli/event_follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// The longest tail of `before` that `now` starts with, tried length by length.
size_t overlapByTrying(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  for (size_t k = std::min(before.size(), now.size()); k > 0; --k) {
    if (std::equal(before.end() - static_cast<std::ptrdiff_t>(k), before.end(), now.begin())) return k;
  }
  return 0;
}

TEST(EventFollow, OverlapAgreesWithTryingEveryLength) {
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    // Few distinct entries, so that partial overlaps abound.
    auto list = [&] {
      std::vector<std::string> entries(random() % 9);
      for (std::string& e : entries) e = std::string(1, static_cast<char>('a' + random() % 3));
      return entries;
    };
    const std::vector<std::string> before = list();
    const std::vector<std::string> now = list();
    ASSERT_EQ(seenOverlap(before, now), overlapByTrying(before, now)) << round;
  }
}

// A log of repeated entries that differ only at the end: trying every
// overlap length compares about |before| x |now| / 2 entries (hours for
// these lists, minutes for a full log of 65536 long entries); the overlap
// is found in one pass over each list.
TEST(EventFollow, OverlapOfLongRepetitiveLogsTakesOnePass) {
  constexpr size_t kEntries = 1000000;
  std::vector<std::string> before(kEntries, "same");
  std::vector<std::string> now(kEntries, "same");
  before.back() = "older";
  now.back() = "newer";
  EXPECT_EQ(seenOverlap(before, now), 0u);
  before.back() = "same";
  EXPECT_EQ(seenOverlap(before, now), kEntries - 1);
}

}  // namespace
}  // namespace modhaul::cli
