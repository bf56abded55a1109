/*
 * Checks the JSON helpers: isoTime turns epoch seconds into UTC ISO-8601 text and gives an empty
 * text past the year 9999, jsonTime holds both forms, jsonText escapes control characters and
 * replaces invalid UTF-8, and jsonStatus maps a status number to its message.
 */
#include "cli/json_output.h"

#include <gtest/gtest.h>

namespace modhaul::cli {
namespace {

TEST(JsonOutput, IsoTimes) {
  struct Case {
    uint64_t seconds;
    const char* iso;
  };
  // The cases are the epoch, a leap day, the last second with a four-digit year, the second after
  // it and UINT64_MAX; the last two give an empty text.
  for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, Case{1593835520, "2020-07-04T04:05:20Z"},
                        Case{951782400, "2000-02-29T00:00:00Z"}, Case{253402300799ULL, "9999-12-31T23:59:59Z"},
                        Case{253402300800ULL, ""}, Case{UINT64_MAX, ""}}) {
    EXPECT_EQ(isoTime(c.seconds), c.iso) << c.seconds;
  }
  EXPECT_EQ(jsonTime(60), Json::parse(R"({"iso":"1970-01-01T00:01:00Z","seconds":60})"));
}

TEST(JsonOutput, TextEscapesControlsAndSurvivesBadUtf8) {
  Json doc{{"name", std::string("a\x01\x1f\"\\\n\xff") + "b"}};
  std::string text = jsonText(doc);
  EXPECT_NE(text.find(R"("a\u0001\u001f\"\\\n)"), std::string::npos) << text;
  EXPECT_NE(text.find("\xef\xbf\xbd" "b"), std::string::npos) << text;  // U+FFFD
  EXPECT_EQ(text.back(), '\n');
  // Parsing with exceptions off shows that the escaped text, replaced byte included, still reads
  // as one valid document.
  EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
}

TEST(JsonOutput, StatusObjects) {
  EXPECT_EQ(jsonStatus(0), Json::parse(R"({"status":0,"message":"Done"})"));
  EXPECT_EQ(jsonStatus(31)["message"], "Pending");
  EXPECT_EQ(jsonStatus(3)["message"], "unable to open port");
  EXPECT_EQ(jsonStatus(255)["message"], "usage");
  EXPECT_EQ(jsonStatus(254)["message"], "unable to write standard output");
}

}  // namespace
}  // namespace modhaul::cli
