#include "base/status_text.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace modhaul {
namespace {

TEST(StatusText, Table) {
  struct Case {
    int32_t status;
    const char* text;
  } cases[] = {
      {0, "unknown error 0"},
      {1, "not connected"},
      {5, "timeout waiting for response from device"},
      {8, "unable to open file"},
      {13, "device filesystem is full"},
      {14, "unknown error 14"},
      {15, "invalid handle"},
      {20, "unknown error 20"},
      {21, "unknown error 21"},
      {22, "invalid parameter"},
      {26, "unknown error 26"},
      {29, "invalid password"},
      {31, "unknown error 31"},
      {32, "Patch files do not match installed software"},
      {36, "The specified module was rejected by the device and cannot be loaded"},
      {37, "The specified archive is either compressed or has no valid Java code files"},
      {38, "The specified JAD file exceeds maximum size 16383"},
      {39, "JAD attribute exceeded maximum length 200"},
      {40, "the library is busy with another call"},
      {41, "unknown error 41"},
      {-1, "unknown error -1"},
      {INT32_MIN, "unknown error -2147483648"},
  };
  for (const Case& c : cases) EXPECT_STREQ(statusText(c.status), c.text) << c.status;
}

// Only an "unknown error" text lives in the per-thread buffer: a caller that
// holds a code's own text (printf("%s: %s", statusText(a), statusText(b)))
// must not see it overwritten by the next call.
TEST(StatusText, OwnTextsOutliveTheNextCall) {
  for (int32_t status = 1; status <= 39; ++status) {
    const char* text = statusText(status);
    if (std::string_view(text).rfind("unknown error", 0) == 0) continue;
    const std::string before = text;
    statusText(-7);
    EXPECT_EQ(text, before) << status;
  }
}

}  // namespace
}  // namespace modhaul
