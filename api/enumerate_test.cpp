#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/modhaul.h"
#include "link/testing/fake_component.h"

namespace modhaul {
namespace {

using testing::FakeComponent;
using testing::FakeHandheld;

FakeHandheld handheld(std::vector<testing::FakeProperty> properties) {
  FakeHandheld h;
  h.properties = std::move(properties);
  return h;
}

FakeHandheld withPin(const std::u16string& pin) {
  return handheld({{u"Model", Variant(WideString(u"virtual"))}, {u"ZKPIN", Variant(WideString(pin))}});
}

TEST(EnumerateDevices, ListsEachHandheldsPin) {
  FakeComponent fake;
  fake.handhelds = {
      withPin(u"100"),
      handheld({{u"Model", Variant(WideString(u"no pin"))}}),  // entry keeps the caller's value
      withPin(u"not a number"),                                // 0
      handheld({{u"ZKPIN", Variant(int32_t{5})}, {u"ZKPIN", Variant(WideString(u" 6"))}}),  // last wins
      handheld({{u"zkpin", Variant(WideString(u"8"))}}),       // case matters
  };
  std::vector<int32_t> pins(5, -1);
  int32_t count = 0;
  ASSERT_EQ(loaderEnumerateDevices(pins.data(), 5, &count), LOADER_OK);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(pins, (std::vector<int32_t>{100, -1, 0, 6, -1}));
  EXPECT_EQ(fake.record().managersAlive, 0);
  EXPECT_EQ(fake.record().devicesAlive, 0);
}

// Waiting looks through every attached handheld, however many: a fixed list
// of 1024 once made it miss the ones after.
TEST(WaitForDevice, FindsAPinPastTheFirst1024Handhelds) {
  FakeComponent fake;
  for (int pin = 1; pin <= 1100; ++pin) {
    const std::string text = std::to_string(pin);
    fake.handhelds.push_back(withPin(std::u16string(text.begin(), text.end())));
  }
  EXPECT_EQ(loaderWaitForDevice(1100, 0), LOADER_OK);
  EXPECT_EQ(loaderWaitForDevice(1101, 0), LOADER_TIMEOUT);
  EXPECT_EQ(loaderWaitForDevice(0, 0), LOADER_OK);
}

// A handheld that cannot be read hides no other from a wait: the one named
// for the PIN is asked directly where the component can, and the walk
// passes over the unreadable one where it cannot.
TEST(WaitForDevice, AnUnreadableHandheldHidesNoOther) {
  for (const bool byPin : {true, false}) {
    SCOPED_TRACE(byPin ? "asked by PIN" : "walked");
    FakeComponent fake;
    fake.handhelds = {withPin(u"1"), withPin(u"2")};
    fake.handhelds[0].getPropertiesResult = kFail;
    if (byPin) fake.byPin = std::map<int32_t, int>{{2, 1}};
    EXPECT_EQ(loaderWaitForDevice(2, 0), LOADER_OK);
    EXPECT_EQ(fake.record().listings, byPin ? 0 : 1);  // asked by PIN, nothing is listed
    EXPECT_EQ(loaderWaitForDevice(0, 0), LOADER_OK);
    EXPECT_EQ(loaderWaitForDevice(1, 0), LOADER_TIMEOUT);
    EXPECT_EQ(loaderWaitForDevice(3, 0), LOADER_TIMEOUT);
  }
}

TEST(EnumerateDevices, CapacityExactlyOrOneShort) {
  FakeComponent fake;
  fake.handhelds = {withPin(u"1"), withPin(u"2"), withPin(u"3")};
  std::vector<int32_t> pins(3, -1);
  int32_t count = -1;
  EXPECT_EQ(loaderEnumerateDevices(pins.data(), 3, &count), LOADER_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(pins, (std::vector<int32_t>{1, 2, 3}));

  pins.assign(3, -1);
  count = -1;
  EXPECT_EQ(loaderEnumerateDevices(pins.data(), 2, &count), LOADER_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(pins, (std::vector<int32_t>(3, -1)));
}

TEST(EnumerateDevices, NoHandheldOrNoComponentGivesThreeAndLeavesCount) {
  struct Case {
    const char* label;
    void (*setUp)(FakeComponent&);
  };
  const Case cases[] = {
      {"no handheld", [](FakeComponent&) {}},
      {"component not created", [](FakeComponent& f) { f.createResult = kAccessDenied; }},
      {"devices not listed", [](FakeComponent& f) { f.getDevicesResult = kFail; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeComponent fake;
    c.setUp(fake);
    int32_t pins[4] = {-1, -1, -1, -1};
    int32_t count = 77;
    EXPECT_EQ(loaderEnumerateDevices(pins, 4, &count), LOADER_UNABLE_TO_OPEN_PORT);
    EXPECT_EQ(count, 77);
  }
}

// loaderEnumerateDevices fails on any failure during the walk;
// loaderEnumerateDevicesEx marks a handheld it cannot read and goes on, and
// fails only when the component itself does.
TEST(EnumerateDevices, FailureDuringTheWalk) {
  struct Case {
    const char* label;
    void (*setUp)(FakeComponent&);
    bool handheldsOwn;  // a failure of the one handheld, not of the component
  };
  const Case cases[] = {
      {"handheld not reached", [](FakeComponent& f) { f.getItemResult = kFail; }, false},
      {"properties not read", [](FakeComponent& f) { f.handhelds[1].getPropertiesResult = kFail; }, true},
      {"property not read", [](FakeComponent& f) { f.handhelds[1].properties[1].getItemResult = kFail; }, true},
      {"value not text", [](FakeComponent& f) { f.handhelds[1].properties[1].value = Variant(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeComponent fake;
    fake.handhelds = {withPin(u"1"), withPin(u"2"), withPin(u"3")};
    c.setUp(fake);
    int32_t pins[3] = {-1, -1, -1};
    int32_t count = 0;
    EXPECT_EQ(loaderEnumerateDevices(pins, 3, &count), LOADER_UNABLE_TO_OPEN_PORT);
    EXPECT_EQ(fake.record().devicesAlive, 0);

    int32_t statuses[3] = {-1, -1, -1};
    count = 0;
    const LoaderStatus status = loaderEnumerateDevicesEx(pins, statuses, 3, &count);
    EXPECT_EQ(fake.record().devicesAlive, 0);
    if (!c.handheldsOwn) {
      EXPECT_EQ(status, LOADER_UNABLE_TO_OPEN_PORT);
      continue;
    }
    ASSERT_EQ(status, LOADER_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<int32_t>(pins, pins + 3), (std::vector<int32_t>{1, 0, 3}));
    EXPECT_EQ(std::vector<int32_t>(statuses, statuses + 3),
              (std::vector<int32_t>{LOADER_OK, LOADER_UNABLE_TO_OPEN_PORT, LOADER_OK}));
  }
}

// What loaderEnumerateDevicesEx shares with loaderEnumerateDevices, and a PIN
// of 0 where a handheld reports none (not the caller's entry).
TEST(EnumerateDevices, ExListsAsTheOtherDoes) {
  FakeComponent fake;
  fake.handhelds = {withPin(u"100"), handheld({{u"Model", Variant(WideString(u"no pin"))}})};
  int32_t pins[2] = {-1, -1};
  int32_t statuses[2] = {-1, -1};
  int32_t count = 0;
  ASSERT_EQ(loaderEnumerateDevicesEx(pins, statuses, 2, &count), LOADER_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::vector<int32_t>(pins, pins + 2), (std::vector<int32_t>{100, 0}));
  EXPECT_EQ(std::vector<int32_t>(statuses, statuses + 2), (std::vector<int32_t>{LOADER_OK, LOADER_OK}));
  EXPECT_EQ(loaderEnumerateDevicesEx(pins, statuses, 1, &count), LOADER_BUFFER_TOO_SMALL);
  EXPECT_EQ(loaderEnumerateDevicesEx(pins, nullptr, 2, &count), LOADER_INVALID_PARAMETER);
  EXPECT_EQ(loaderEnumerateDevicesEx(nullptr, statuses, 2, &count), LOADER_INVALID_PARAMETER);
  EXPECT_EQ(loaderEnumerateDevicesEx(pins, statuses, 2, nullptr), LOADER_INVALID_PARAMETER);
  EXPECT_EQ(loaderEnumerateDevicesEx(nullptr, nullptr, 0, &count), LOADER_BUFFER_TOO_SMALL);
  fake.handhelds.clear();
  count = 77;
  EXPECT_EQ(loaderEnumerateDevicesEx(pins, statuses, 2, &count), LOADER_UNABLE_TO_OPEN_PORT);
  EXPECT_EQ(count, 77);
}

TEST(EnumerateDevices, HandheldsAddedDuringTheWalkNeverOverrunThePins) {
  FakeComponent fake;
  fake.handhelds = {withPin(u"1"), withPin(u"2"), withPin(u"3")};
  // The count checked against capacity says 2; the walk then sees 3.
  fake.countScript = {2, 2, 2, 2, 3};
  int32_t pins[3] = {-1, -1, -1};
  int32_t count = 0;
  EXPECT_EQ(loaderEnumerateDevices(pins, 2, &count), LOADER_BUFFER_TOO_SMALL);
  EXPECT_EQ(pins[2], -1);
}

TEST(EnumerateDevices, NowhereToWriteIsRefused) {
  FakeComponent fake;
  fake.handhelds = {withPin(u"1")};
  int32_t pin = 0;
  int32_t count = 0;
  EXPECT_EQ(loaderEnumerateDevices(&pin, 1, nullptr), LOADER_INVALID_PARAMETER);
  EXPECT_EQ(loaderEnumerateDevices(nullptr, 1, &count), LOADER_INVALID_PARAMETER);
  // No room at all is simply too small.
  EXPECT_EQ(loaderEnumerateDevices(nullptr, 0, &count), LOADER_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace modhaul
