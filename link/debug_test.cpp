/*
 * Checks that debugText reaches only a registered callback: texts formatted before registration or
 * after the callback is cleared are dropped. It also checks that a text longer than the buffer
 * arrives cut.
 */
#include "link/debug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modhaul {
namespace {

// Shared by both tests, so each test clears it before it starts collecting.
std::vector<std::string> g_texts;
int32_t collect(const char* text) {
  g_texts.emplace_back(text);
  return 1;
}

TEST(DebugText, FormatsForTheRegisteredCallbackOnly) {
  g_texts.clear();
  debugText("HRESULT error during %s: %x", "Open", 0x80004005u);  // no callback: dropped
  setDebugTextSink(&collect);
  EXPECT_EQ(debugTextSink(), &collect);
  debugText("HRESULT error during %s: %x", "Open", 0x80004005u);
  debugText("COM error during %s: (0x%x) %s", "Send", 0x80004003u, "");
  setDebugTextSink(nullptr);
  debugText("Port closed");
  EXPECT_EQ(g_texts, (std::vector<std::string>{"HRESULT error during Open: 80004005",
                                               "COM error during Send: (0x80004003) "}));
}

TEST(DebugText, LongTextsAreCutToTheBuffer) {
  g_texts.clear();
  setDebugTextSink(&collect);
  const std::string description(3000, 'e');
  debugText("COM error during %s: (0x%x) %s", "Receive", 1u, description.c_str());
  setDebugTextSink(nullptr);
  ASSERT_EQ(g_texts.size(), 1u);
  // The 3000 'e' characters plus the prefix exceed the buffer, so exactly 1023 characters arrive
  // and the formatted prefix survives at the start.
  EXPECT_EQ(g_texts[0].size(), static_cast<size_t>(kDebugTextSize - 1));
  EXPECT_EQ(g_texts[0].rfind("COM error during Receive: (0x1) eee", 0), 0u);
}

}  // namespace
}  // namespace modhaul
