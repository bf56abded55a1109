/*
 * Tests the object model. It checks the sign rule of result codes, text conversion both ways
 * including ill-formed input, Variant's text forms, and that the error description is per thread.
 * It also checks the reference counting of RefCounted, through a Probe that records its own
 * destruction.
 */
#include "platform/object_model.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/device_manager.h"
#include "platform/ref_counted.h"

namespace modhaul {
namespace {

TEST(ResultCodeTest, FailureIsNegative) {
  EXPECT_TRUE(succeeded(kOk));
  EXPECT_TRUE(succeeded(kFalse));
  for (HResult hr : {kFail, kNoInterface, kPointer, kAccessDenied, kInvalidArg}) {
    EXPECT_TRUE(failed(hr)) << std::hex << hr;
  }
  // Confirms the cast to int32_t kept the bit pattern.
  EXPECT_EQ(static_cast<uint32_t>(kFail), 0x80004005u);
}

TEST(TextTest, ConversionsBothWays) {
  struct Case {
    const char* name;
    std::string narrow;
    WideString wide;
  };
  const Case cases[] = {
      {"ascii", "ZKPIN", u"ZKPIN"},
      {"empty", "", u""},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toWide(c.narrow), c.wide);
    EXPECT_EQ(toNarrow(c.wide), c.narrow);
  }
}

TEST(TextTest, IllFormedInputBecomesReplacementCharacters) {
  // The literal is split because "\xFFb" would be read as one hex escape.
  EXPECT_EQ(toWide("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(toWide("\xC3"), u"\uFFFD");                  // truncated
  EXPECT_EQ(toWide("\xC0\xAF"), u"\uFFFD\uFFFD");        // overlong
  // The lead byte builds 0xD800, a surrogate, so one U+FFFD is produced. Each of the two
  // continuation bytes then fails alone.
  EXPECT_EQ(toWide("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  // The unpaired 0xD800 becomes U+FFFD, written as the three bytes expected below.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(toNarrow(lone), "x\xEF\xBF\xBDy");
}

TEST(VariantTest, TextForms) {
  WideString text;
  ASSERT_EQ(Variant(int32_t{-42}).toText(&text), kOk);
  EXPECT_EQ(text, u"-42");
  ASSERT_EQ(Variant(WideString(u" 7")).toText(&text), kOk);
  EXPECT_EQ(text, u" 7");
  EXPECT_EQ(Variant().toText(&text), kTypeMismatch);
  // The empty case stored a description through failWith.
  EXPECT_FALSE(errorDescription().empty());
}

TEST(ErrorInfoTest, DescriptionIsPerThread) {
  EXPECT_EQ(failWith(kFail, "main thread"), kFail);
  std::string seenElsewhere = "unset";
  // The other thread reads its own, still empty slot.
  std::thread other([&] { seenElsewhere = errorDescription(); });
  other.join();
  EXPECT_EQ(seenElsewhere, "");
  EXPECT_EQ(errorDescription(), "main thread");
  clearErrorDescription();
  EXPECT_EQ(errorDescription(), "");
}

class Probe final : public RefCounted<DeviceProperty, InterfaceId::kDeviceProperty> {
 public:
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }
  HResult GetName(WideString*) override { return kOk; }
  HResult GetValue(Variant*) override { return kOk; }

 private:
  bool* destroyed_;
};

TEST(RefCountedTest, QueryInterfaceAndLifetime) {
  bool destroyed = false;
  auto* probe = new Probe(&destroyed);
  // Seeded non-null so the test proves a failed query writes null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(probe->QueryInterface(InterfaceId::kChannel, &out), kNoInterface);
  EXPECT_EQ(out, nullptr);
  // Count goes 1 to 2 here, and to 3 after the kUnknown query. The null out-pointer query changes
  // nothing.
  ASSERT_EQ(probe->QueryInterface(InterfaceId::kDeviceProperty, &out), kOk);
  EXPECT_EQ(out, static_cast<DeviceProperty*>(probe));
  ASSERT_EQ(probe->QueryInterface(InterfaceId::kUnknown, &out), kOk);
  EXPECT_EQ(probe->QueryInterface(InterfaceId::kUnknown, nullptr), kPointer);
  // 3 - 1 = 2.
  EXPECT_EQ(probe->Release(), 2u);
  {
    Ref<DeviceProperty> a(probe);      // +1
    Ref<DeviceProperty> b = a;         // +1
    // A move transfers the reference, so the count stays at 4 and b is empty.
    Ref<DeviceProperty> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(probe->AddRef(), 5u);
    probe->Release();
  }
  EXPECT_FALSE(destroyed);
  // Releasing c and a at scope end left 2, so this leaves 1.
  EXPECT_EQ(probe->Release(), 1u);
  // adopt takes the creator's last reference without AddRef, so reset brings the count to 0 and
  // deletes the probe.
  Ref<DeviceProperty> last = Ref<DeviceProperty>::adopt(probe);
  last.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace modhaul
