/*
 * Exercises DesktopLoaderDriverUSB against a FakeComponent that lists handhelds, records every
 * call the link makes, and lets a test deliver messages, notify the sink or end the channel. Open
 * tests cover the PIN search (by PIN first, then the side-by-side walk) and how each component
 * failure becomes one debug text. Receive tests cover the two-count semaphore, the ended channel
 * and the reply time-out. The rest cover sending, prepare, the ChannelEx path, the sink's
 * interfaces and reference counts, and close. Where a test has both, the Link is declared after
 * the FakeComponent, so it is released first.
 */
#include "link/desktop_loader_driver_usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/debug.h"
#include "base/sha1.h"
#include "link/testing/fake_component.h"

namespace modhaul {
namespace {

using testing::Bytes;
using testing::FakeComponent;
using testing::FakeHandheld;
using testing::FakeProperty;

// Collects the link's debug texts.
class DebugLog {
 public:
  // Each log starts empty and takes every link text into the static store until its destructor
  // switches texts off, so it sees only the texts of its own scope.
  DebugLog() {
    clear();
    setDebugTextSink(&DebugLog::sink);
  }
  ~DebugLog() { setDebugTextSink(nullptr); }
  static std::vector<std::string> texts() {
    // Texts may come from a test's receiver thread while the main thread reads them, so every
    // access to the store takes the lock.
    std::lock_guard<std::mutex> held(mutex());
    return store();
  }
  static void clear() {
    std::lock_guard<std::mutex> held(mutex());
    store().clear();
  }

 private:
  // The sink is a plain function pointer, so it reaches the store and mutex through function-local
  // statics rather than an instance.
  static int32_t sink(const char* text) {
    std::lock_guard<std::mutex> held(mutex());
    store().emplace_back(text);
    return 0;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
};

FakeHandheld handheldWith(std::vector<FakeProperty> properties) {
  FakeHandheld h;
  h.properties = std::move(properties);
  return h;
}

// Description comes first and ZKPIN second, so a full PIN read of handheld h records the reads (h,
// 0) and (h, 1).
FakeHandheld handheldWithPin(const std::u16string& pinText) {
  return handheldWith({{u"Description", Variant(WideString(u"virtual"))},
                       {u"ZKPIN", Variant(WideString(pinText))}});
}

// Read by promptPassword on every request. Null makes the prompt give up, which the sink answers
// with kFail.
const char* g_password = nullptr;
const char* promptPassword(int32_t, int32_t) { return g_password; }

// One link, released at the end of the test.
struct Link {
  // create hands out one reference and the destructor returns it. The object is deleted only when
  // no reference taken by the component remains.
  DesktopLoaderDriverUSB* usb = DesktopLoaderDriverUSB::create(&promptPassword);
  ~Link() { usb->Release(); }
  DesktopLoaderDriverUSB* operator->() const { return usb; }
};

// -1 means the link holds no device, or holds one that is not a FakeDeviceView.
int openedDevice(DesktopLoaderDriverUSB* link) {
  auto* device = dynamic_cast<FakeComponent::FakeDeviceView*>(link->deviceForTesting());
  return device == nullptr ? -1 : device->handheldIndex();
}

TEST(UsbLinkOpen, MatchesThePinProperty) {
  struct Case {
    const char* label;
    FakeProperty pinProperty;
    int32_t pin;
    bool opens;
  };
  // Traced through the cases: leading whitespace and a sign are skipped or kept, and digits stop
  // at the first non-digit ("+42abc" reads 42). Values beyond 32 bits saturate (99999999999 reads
  // 2147483647). Text without digits reads 0. The property name must match in case.
  const Case cases[] = {
      {"exact", {u"ZKPIN", Variant(WideString(u"42"))}, 42, true},
      {"leading space", {u"ZKPIN", Variant(WideString(u" 42"))}, 42, true},
      {"digits then text", {u"ZKPIN", Variant(WideString(u"+42abc"))}, 42, true},
      {"integer value", {u"ZKPIN", Variant(int32_t{42})}, 42, true},
      {"negative", {u"ZKPIN", Variant(WideString(u"-7"))}, -7, true},
      {"saturated", {u"ZKPIN", Variant(WideString(u"99999999999"))}, 2147483647, true},
      {"saturated below", {u"ZKPIN", Variant(WideString(u"\t-99999999999"))}, -2147483647 - 1, true},
      {"name in other case", {u"zkpin", Variant(WideString(u"42"))}, 42, false},
      {"other value", {u"ZKPIN", Variant(WideString(u"43"))}, 42, false},
      {"no digits reads 0", {u"ZKPIN", Variant(WideString(u"abc"))}, 42, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeComponent fake;
    fake.handhelds = {handheldWith({c.pinProperty})};
    DebugLog log;
    Link link;
    EXPECT_EQ(link->open(c.pin, kPacketBufferSize), c.opens);
    EXPECT_EQ(fake.record().openedOn, c.opens ? 0 : -1);
    // No match: the channel counts as ended, so close does not wait.
    EXPECT_EQ(link->channelEndedForTesting(), !c.opens);
    // A handheld that does not match is no failure, so no text is written.
    EXPECT_TRUE(log.texts().empty());
    link->close(false);
  }
}

TEST(UsbLinkOpen, PinZeroTakesTheFirstHandheldUnread) {
  FakeComponent fake;
  fake.handhelds = {handheldWithPin(u"1"), handheldWithPin(u"2")};
  Link link;
  ASSERT_TRUE(link->open(0, kPacketBufferSize));
  // PIN 0 makes findDevice take GetItem(0) without reading any property, so handheld 0 is opened
  // although its PIN is 1.
  EXPECT_TRUE(fake.record().propertyReads.empty());
  EXPECT_EQ(fake.record().openedOn, 0);
  EXPECT_EQ(openedDevice(link.usb), 0);
  link->close(false);
}

// The (handheld, property) reads a walk made. It reads the handhelds side
// by side, so in no fixed order: sorted.
std::vector<std::pair<int, int>> sortedReads(std::vector<std::pair<int, int>> reads) {
  // Pairs sort by handheld, then property, which makes a comparison independent of the thread
  // order.
  std::sort(reads.begin(), reads.end());
  return reads;
}

TEST(UsbLinkOpen, SecondHandheldMatchesAfterTheFirstIsReadWhole) {
  FakeComponent fake;
  fake.handhelds = {handheldWithPin(u"1"), handheldWithPin(u"2")};
  Link link;
  // Nothing is reachable by PIN here, so the walk decides. It reads every listed handheld before
  // scanning, which is why handheld 0's two reads appear although handheld 1 is the match.
  ASSERT_TRUE(link->open(2, kPacketBufferSize));
  const std::vector<std::pair<int, int>> reads = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  EXPECT_EQ(sortedReads(fake.record().propertyReads), reads);
  EXPECT_EQ(fake.record().openedOn, 1);
  EXPECT_EQ(openedDevice(link.usb), 1);
  EXPECT_TRUE(link->readSync());
  link->close(false);
  // Both the listed references and device_ are released by close, which leaves no handheld alive.
  EXPECT_EQ(fake.record().devicesAlive, 0);
}

// A component that reaches a handheld by PIN is asked first; its handheld is
// taken when its own "ZKPIN" reads as the PIN, without listing the others
// (so one that fails earlier in the list does not matter). Anything else
// leaves the choice to the walk; a component failure fails the open.
TEST(UsbLinkOpen, AskedByPinFirstThenWalks) {
  struct Case {
    const char* label;
    std::map<int32_t, int> byPin;
    HResult firstProperties;  // GetProperties of handheld 0
    HResult byPinResult;
    int32_t pin;
    int opensOn;  // -1: the open fails
    int listings;
    std::vector<std::pair<int, int>> reads;
  };
  // byPin maps the asked PIN to the handheld the component returns. In "name reports another PIN",
  // handheld 0 (PIN 1) is returned for 2, read once by findDirect, then read again by the walk,
  // which opens handheld 1. With handheld 0 broken and no name, only handheld 1 is read, and its
  // match outranks the failure. PIN 3 matches nothing and nothing failed, so the open fails
  // silently. A failed ask stops before any listing.
  const Case cases[] = {
      {"named handheld", {{2, 1}}, kOk, kOk, 2, 1, 0, {{1, 0}, {1, 1}}},
      {"named, an earlier one broken", {{2, 1}}, kFail, kOk, 2, 1, 0, {{1, 0}, {1, 1}}},
      {"name reports another PIN", {{2, 0}}, kOk, kOk, 2, 1, 1, {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {"no handheld of the name", {}, kOk, kOk, 2, 1, 1, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {"no handheld of the name, an earlier one broken", {}, kFail, kOk, 2, 1, 1, {{1, 0}, {1, 1}}},
      {"none anywhere", {}, kOk, kOk, 3, -1, 1, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {"component failure", {{2, 1}}, kOk, kFail, 2, -1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeComponent fake;
    fake.handhelds = {handheldWithPin(u"1"), handheldWithPin(u"2")};
    fake.handhelds[0].getPropertiesResult = c.firstProperties;
    fake.byPin = c.byPin;
    fake.byPinResult = c.byPinResult;
    DebugLog log;
    Link link;
    EXPECT_EQ(link->open(c.pin, kPacketBufferSize), c.opensOn >= 0);
    const FakeComponent::Record record = fake.record();
    EXPECT_EQ(record.openedOn, c.opensOn);
    // Every case here has a nonzero PIN, so the component is asked by PIN exactly once.
    EXPECT_EQ(record.byPinAsks, std::vector<int32_t>{c.pin});
    EXPECT_EQ(record.listings, c.listings);
    EXPECT_EQ(sortedReads(record.propertyReads), sortedReads(c.reads));
    if (c.byPinResult == kOk) {
      EXPECT_TRUE(log.texts().empty());
    } else {
      // The failed ask goes through reportComError, so the component's description follows the
      // code in parentheses.
      EXPECT_EQ(log.texts(), std::vector<std::string>{"COM error during Open: (0x80004005) component failure"});
      // The failure set channelClosed, so the close below does not wait its full time.
      EXPECT_TRUE(link->channelEndedForTesting());
    }
    if (c.opensOn >= 0) {
      EXPECT_TRUE(link->readSync());
    }
    link->close(false);
    EXPECT_EQ(fake.record().devicesAlive, 0);
  }

  // PIN 0 takes the first listed handheld, unread: nothing is asked by PIN.
  FakeComponent fake;
  fake.handhelds = {handheldWithPin(u"1"), handheldWithPin(u"2")};
  fake.byPin = std::map<int32_t, int>{{2, 1}};
  Link link;
  ASSERT_TRUE(link->open(0, kPacketBufferSize));
  EXPECT_TRUE(fake.record().byPinAsks.empty());
  EXPECT_EQ(fake.record().openedOn, 0);
  link->close(false);
}

TEST(UsbLinkOpen, ComponentFailuresBecomeOneDebugText) {
  struct Case {
    const char* label;
    void (*setUp)(FakeComponent&);
    std::string text;
    bool channelEnded;
  };
  // The manager cases fail before channelClosed exists as set and use the short HRESULT text. That
  // text gets ": description" only when the component gave one. Every later failure goes through
  // reportComError and sets channelClosed. With a single handheld, a failed property read is the
  // open's failure because no handheld matches.
  const Case cases[] = {
      {"manager not created",
       [](FakeComponent& f) {
         f.createResult = kFail;
         f.failureDescription.clear();
       },
       "HRESULT error during Open: 80004005", false},
      {"manager refused with a reason",
       [](FakeComponent& f) {
         f.createResult = kAccessDenied;
         f.failureDescription = "endpoint directory /run/x/modhaul has mode 0755 and owner 7";
       },
       "HRESULT error during Open: 80070005: endpoint directory /run/x/modhaul has mode 0755 and "
       "owner 7",
       false},
      {"devices not listed", [](FakeComponent& f) { f.getDevicesResult = kAccessDenied; },
       "COM error during Open: (0x80070005) component failure", true},
      {"handheld not reached", [](FakeComponent& f) { f.getItemResult = kFail; },
       "COM error during Open: (0x80004005) component failure", true},
      {"properties not read",
       [](FakeComponent& f) { f.handhelds[0].getPropertiesResult = kUnexpected; },
       "COM error during Open: (0x8000ffff) component failure", true},
      {"property not read",
       [](FakeComponent& f) { f.handhelds[0].properties[0].getItemResult = kFail; },
       "COM error during Open: (0x80004005) component failure", true},
      {"value not text", [](FakeComponent& f) { f.handhelds[0].properties[0].value = Variant(); },
       "COM error during Open: (0x80020005) an empty value has no text form", true},
      {"channel refused",
       [](FakeComponent& f) { f.handhelds[0].openChannelResult = kAccessDenied; },
       "COM error during Open: (0x80070005) component failure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeComponent fake;
    fake.handhelds = {handheldWithPin(u"5")};
    c.setUp(fake);
    DebugLog log;
    Link link;
    EXPECT_FALSE(link->open(5, kPacketBufferSize));
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.text});
    EXPECT_EQ(link->channelEndedForTesting(), c.channelEnded);
    if (c.channelEnded) link->close(false);  // the one without waits 5 s; see below
  }
}

TEST(UsbLinkOpen, NoHandheldFailsSilentlyAndCloseWaitsItsFullTime) {
  FakeComponent fake;
  DebugLog log;
  Link link;
  // GetCount reports 0, so openDevice returns false before any text and before channelClosed is
  // set.
  EXPECT_FALSE(link->open(0, kPacketBufferSize));
  EXPECT_TRUE(log.texts().empty());
  EXPECT_FALSE(link->channelEndedForTesting());
  link->close(false);  // nothing ends the wait: returns after 5 s
  // The manager Ref is local to openDevice, so it is gone once open returns.
  EXPECT_EQ(fake.record().managersAlive, 0);
}

TEST(UsbLinkOpen, PasswordIsAskedOnTheComponentsRequest) {
  FakeComponent fake;
  fake.handhelds = {handheldWithPin(u"9")};
  std::array<uint8_t, 20> digest{};
  const std::string secret = "open sesame";
  // The handheld expects the SHA-1 of the secret; it allows 10 attempts and has 4 left.
  sha1Digest(reinterpret_cast<const uint8_t*>(secret.data()), static_cast<int32_t>(secret.size()),
             digest.data(), 20);
  fake.handhelds[0].password = digest;
  fake.handhelds[0].maxAttempts = 10;
  fake.handhelds[0].attempts = 4;

  // With a wrong password, the component asks again for each attempt left, and every ask carries
  // the maximum through OnPasswordRequestEx.
  g_password = "wrong";
  {
    Link link;
    // Every attempt fails: the channel ends and the sync byte never comes.
    ASSERT_TRUE(link->open(9, kPacketBufferSize));
    // Created after open, so the log holds only the receive's texts.
    DebugLog log;
    EXPECT_FALSE(link->readSync());
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Port closed"});
    link->close(false);
  }
  // One ask per attempt left, counting down from 4 to 1, each with the maximum of 10.
  const std::vector<std::pair<int32_t, int32_t>> asks = {{10, 4}, {10, 3}, {10, 2}, {10, 1}};
  EXPECT_EQ(fake.record().passwordAsks, asks);

  g_password = secret.c_str();
  Link link;
  ASSERT_TRUE(link->open(9, kPacketBufferSize));
  EXPECT_TRUE(link->readSync());
  EXPECT_TRUE(link->handshake());
  // The digest the component received from the sink equals the SHA-1 computed above.
  EXPECT_EQ(fake.record().digests.back(), digest);
  link->close(false);
  g_password = nullptr;
}

TEST(UsbLinkSink, PasswordRequestsPassTheirNumbersAndGiveUpWithFail) {
  // The prompt must be a plain function pointer, so it reports what it saw through statics instead
  // of captures.
  static int32_t seenMax, seenLeft;
  static const char* answer;
  struct Prompt {
    static const char* ask(int32_t max, int32_t left) {
      seenMax = max;
      seenLeft = left;
      return answer;
    }
  };
  DesktopLoaderDriverUSB* link = DesktopLoaderDriverUSB::create(&Prompt::ask);
  std::array<uint8_t, 20> digest{};

  answer = "SHA#00112233445566778899AABBCCDDEEFF00112233";
  EXPECT_EQ(link->OnPasswordRequest(3, digest.data()), kOk);
  // OnPasswordRequest has no maximum to pass and forwards -1.
  EXPECT_EQ(seenMax, -1);
  EXPECT_EQ(seenLeft, 3);
  // The test expects a "SHA#" answer to be taken as the digest in hex pairs, so byte 9 is the
  // tenth pair.
  EXPECT_EQ(digest[9], 0x99);
  EXPECT_EQ(link->OnPasswordRequestEx(10, 8, digest.data()), kOk);
  EXPECT_EQ(seenMax, 10);
  EXPECT_EQ(seenLeft, 8);

  answer = nullptr;
  digest.fill(0x5A);
  // A null answer gives kFail on both entries and leaves the caller's digest untouched, still all
  // 0x5A.
  EXPECT_EQ(link->OnPasswordRequestEx(10, 7, digest.data()), kFail);
  EXPECT_EQ(link->OnPasswordRequest(7, digest.data()), kFail);
  EXPECT_EQ(digest, (std::array<uint8_t, 20>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                              0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                              0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}));
  link->Release();
}

TEST(UsbLinkSink, AnswersForItsThreeInterfacesAndCountsReferences) {
  DesktopLoaderDriverUSB* link = DesktopLoaderDriverUSB::create(nullptr);
  // create's reference, then one AddRef for each of the three successful queries: 1 + 3 = 4.
  EXPECT_EQ(link->refCountForTesting(), 1);
  for (InterfaceId iid : {InterfaceId::kUnknown, InterfaceId::kChannelEvents,
                          InterfaceId::kChannelEventsEx}) {
    void* out = nullptr;
    EXPECT_EQ(link->QueryInterface(iid, &out), kOk);
    EXPECT_EQ(out, static_cast<IChannelEventsEx*>(link));
  }
  EXPECT_EQ(link->refCountForTesting(), 4);
  void* out = link;
  // A refused query nulls *out and adds no reference.
  EXPECT_EQ(link->QueryInterface(InterfaceId::kChannel, &out), kNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(link->Release(), 3u);
  EXPECT_EQ(link->AddRef(), 4u);
  // The notices do nothing; no prompt at all counts as giving up.
  uint8_t digest[20] = {};
  EXPECT_EQ(link->OnNotice(), kOk);
  EXPECT_EQ(link->OnNoticeEx(7), kOk);
  EXPECT_EQ(link->OnPasswordRequest(1, digest), kFail);
  // Four references are held at this point, so the fourth Release reaches 0 and deletes the link.
  for (int i = 0; i < 4; ++i) link->Release();
}

// An open link with its sync byte already taken.
struct OpenLink {
  FakeComponent fake;
  Link link;
  // Opens on PIN 1 and consumes the sync byte, so each test starts at the first reply. The
  // destructor closes before the members are destroyed.
  OpenLink() {
    fake.handhelds = {handheldWithPin(u"1")};
    EXPECT_TRUE(link->open(1, kPacketBufferSize));
    EXPECT_TRUE(link->readSync());
  }
  ~OpenLink() { link->close(false); }
};

TEST(UsbLinkReceive, OnlyTwoNotificationsAreHeld) {
  OpenLink o;
  DebugLog log;
  // Three messages, each with its own notification, before any receive.
  for (uint8_t i = 1; i <= 3; ++i) o.fake.deliverAndNotify(Bytes{i});
  uint8_t byte = 0;
  ASSERT_TRUE(o.link->receiveRaw(&byte, 1));
  EXPECT_EQ(byte, 1);
  ASSERT_TRUE(o.link->receiveRaw(&byte, 1));
  EXPECT_EQ(byte, 2);
  // The third notification was lost: though a message waits, the next
  // receive waits for a new notification, and ends only with the channel.
  bool third = true;
  // No count is left, so this receive blocks although a message is queued. Only the channel's end
  // wakes it.
  std::thread receiver([&] { third = o.link->receiveRaw(&byte, 1); });
  o.fake.endChannel();
  receiver.join();
  EXPECT_FALSE(third);
  // The third message is never received and stays queued.
  EXPECT_EQ(o.fake.queued(), 1u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Port closed"});
}

TEST(UsbLinkReceive, PendingDataIsReadBeforeTheClosedChannel) {
  OpenLink o;
  DebugLog log;
  o.fake.deliver(Bytes{0x64, 0, 0, 0});
  o.fake.endChannel();
  uint8_t header[4];
  // With a count pending and the channel ended, the test expects the wait to report the semaphore,
  // so the message is read first.
  EXPECT_TRUE(o.link->receiveRaw(header, 4));
  EXPECT_EQ(header[0], 0x64);
  EXPECT_TRUE(log.texts().empty());
  // From now on every receive fails at once.
  EXPECT_FALSE(o.link->receiveRaw(header, 4));
  EXPECT_FALSE(o.link->receiveRaw(header, 4));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Port closed", "Port closed"}));
}

TEST(UsbLinkReceive, ChannelClosedDuringAWaitEndsIt) {
  OpenLink o;
  DebugLog log;
  bool result = true;
  uint8_t buffer[4];
  // Because the event stays set, the receive fails whether endChannel runs before or during its
  // wait.
  std::thread receiver([&] { result = o.link->receiveRaw(buffer, 4); });
  o.fake.endChannel();
  receiver.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Port closed"});
}

// With a reply time-out, a receive that sees nothing ends the channel on
// either path (the component's waiting receive, or the sink's semaphore),
// so that later calls fail instead of taking a late reply; a message in
// time is received as ever.
TEST(UsbLinkReceive, ReplyTimeOutEndsTheChannel) {
  for (const bool channelEx : {true, false}) {
    SCOPED_TRACE(channelEx ? "ChannelEx" : "sink");
    // The time-out is process-wide, so it is reset to 0 after each pass to keep other tests
    // waiting without a limit.
    setReplyTimeoutMs(100);
    {
      FakeComponent fake;
      fake.handhelds = {handheldWithPin(u"1")};
      fake.handhelds[0].channelEx = channelEx;
      Link link;
      ASSERT_TRUE(link->open(1, kPacketBufferSize));
      ASSERT_TRUE(link->readSync());
      if (channelEx) {
        // receiveRaw passes a changed time-out to the ChannelEx once; readSync's receive has
        // already done so.
        EXPECT_EQ(fake.record().receiveTimeoutMs, 100);
      }
      uint8_t byte = 0;
      fake.deliverAndNotify(Bytes{7});
      ASSERT_TRUE(link->receiveRaw(&byte, 1));
      EXPECT_EQ(byte, 7);
      DebugLog log;
      EXPECT_FALSE(link->receiveRaw(&byte, 1));
      ASSERT_EQ(log.texts().size(), 1u);
      // Only a substring is matched, so the wording around it may differ between the two paths.
      EXPECT_NE(log.texts()[0].find("o reply within"), std::string::npos) << log.texts()[0];
      if (!channelEx) {
        // On the sink path, the time-out releases channel_, which the component records as the
        // channel's end.
        EXPECT_TRUE(fake.record().channelEnded);
        fake.deliverAndNotify(Bytes{8});  // late: never taken
        // This fails whichever way the wait wakes: the ended channel gives "Port closed", and the
        // new count finds channel_ released.
        EXPECT_FALSE(link->receiveRaw(&byte, 1));
      }
      link->close(false);
    }
    setReplyTimeoutMs(0);
  }
}

TEST(UsbLinkReceive, ComponentFailuresAreReportedAndTheNextCallTriesAgain) {
  OpenLink o;
  DebugLog log;
  // The first message is 3 bytes, 4 fewer than... rather, one byte short of the 4 the receive asks
  // for; the second is exactly 4.
  o.fake.deliver(Bytes{1, 2, 3});
  o.fake.deliver(Bytes{9, 9, 9, 9});
  uint8_t buffer[4];
  EXPECT_FALSE(o.link->receiveRaw(buffer, 4));  // 3 bytes where 4 were asked
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"COM error during Receive: (0x80004005) message of 3 bytes, 4 asked"});
  // The short message was consumed along with its count, so this call gets the next message.
  EXPECT_TRUE(o.link->receiveRaw(buffer, 4));
  EXPECT_EQ(buffer[0], 9);
}

TEST(UsbLinkSend, SendsOneMessageOrReportsTheFailure) {
  OpenLink o;
  DebugLog log;
  const uint8_t bytes[] = {7, 8, 9};
  // sendRaw passes the bytes as one message.
  EXPECT_TRUE(o.link->sendRaw(bytes, 3));
  EXPECT_EQ(o.fake.record().sent.back(), (Bytes{7, 8, 9}));
  // Setting sendResult to kFail makes the next Send fail with the component's description.
  o.fake.handhelds[0].sendResult = kFail;
  EXPECT_FALSE(o.link->sendRaw(bytes, 3));
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"COM error during Send: (0x80004005) component failure"});
}

TEST(UsbLinkSend, WithoutAChannelSendAndReceiveFail) {
  FakeComponent fake;
  fake.handhelds = {handheldWithPin(u"1")};
  DebugLog log;
  Link link;
  const uint8_t byte = 1;
  EXPECT_FALSE(link->sendRaw(&byte, 1));
  // With no channel, the result is kPointer with no description, so the text ends after ") ".
  EXPECT_EQ(log.texts(), std::vector<std::string>{"COM error during Send: (0x80004003) "});
  uint8_t buffer[1];
  EXPECT_FALSE(link->receiveRaw(buffer, 1));  // never opened: no wait at all
  // A link whose open found no match: the channel is ended, receive fails.
  ASSERT_FALSE(link->open(2, kPacketBufferSize));
  // No handheld has PIN 2, so open set channelClosed; the wait ends at once with "Port closed".
  EXPECT_FALSE(link->receiveRaw(buffer, 1));
  EXPECT_EQ(log.texts().back(), "Port closed");
  link->close(false);
}

TEST(UsbLinkPrepare, DropsWhatAnEarlierExchangeLeftUnread) {
  OpenLink o;
  // A reply of 10 payload bytes refused with maxLength 4: the control
  // packet goes out; the payload stays queued (the control packet drops
  // nothing, as a packet behind it may already be there) until the next
  // operation starts.
  o.fake.handhelds[0].silent = {kCmdControl, kCmdGetDeviceInfo};
  o.fake.deliver(Bytes{kReplyDone, 0, 10, 0});
  o.fake.deliver(Bytes(10, 0xEE));
  PacketHeader header{};
  uint8_t payload[kPacketBufferSize];
  // receivePacket refuses a length above maxLength. The payload message is left queued, since
  // dropping here could take a later packet.
  EXPECT_FALSE(o.link->receivePacket(&header, payload, 4));
  EXPECT_EQ(o.fake.record().sent.back(), (Bytes{0, 4, 0, 0}));
  EXPECT_EQ(o.fake.queued(), 1u);

  // prepare drops it, and leftovers beyond the notified ones too; a later
  // message is read.
  for (uint8_t i = 0; i < 5; ++i) o.fake.deliver(Bytes{i, i, i, i});
  // Discard reports how many notifications the dropped messages raised, and prepare takes back one
  // count for each. The handshake's reply is then matched with its own count.
  o.link->prepare();
  EXPECT_EQ(o.fake.queued(), 0u);
  ASSERT_TRUE(o.link->sendCommand(kCmdHandshake, 0));
  ASSERT_TRUE(o.link->receivePacket(&header, payload, kMaxPayload));
  EXPECT_EQ(header.code, kReplyHandshake);
}

// A component whose channel is a ChannelEx: packets with a payload go out
// as one SendPair of the same two messages, replies are waited for inside
// the component, and its results keep the link's texts.
TEST(UsbLinkChannelEx, SendsPairsAndWaitsInTheComponent) {
  FakeComponent fake;
  fake.handhelds = {handheldWithPin(u"1")};
  fake.handhelds[0].channelEx = true;
  fake.handhelds[0].silent = {kCmdControl, kCmdPiece};
  DebugLog log;
  Link link;
  ASSERT_TRUE(link->open(1, kPacketBufferSize));
  ASSERT_TRUE(link->readSync());

  const uint8_t payload[3] = {7, 8, 9};
  // A payload with a nonzero length makes sendPacket use one SendPair of header and payload.
  ASSERT_TRUE(link->sendPacket(PacketHeader{kCmdPiece, 0, 3}, payload));
  // A command has no payload, so it takes the base sendPacket and goes out as a single message.
  ASSERT_TRUE(link->sendCommand(kCmdHandshake, 0));
  auto record = fake.record();
  EXPECT_EQ(record.sentPairs, 1);
  // The component records the same messages either way: the 4-byte header, the 3-byte payload,
  // then the command.
  EXPECT_EQ(record.sent, (std::vector<Bytes>{{kCmdPiece, 0, 3, 0}, {7, 8, 9}, {kCmdHandshake, 0, 0, 0}}));
  PacketHeader header{};
  uint8_t buffer[kPacketBufferSize];
  ASSERT_TRUE(link->receivePacket(&header, buffer, kMaxPayload));
  EXPECT_EQ(header.code, kReplyHandshake);

  // A reply that comes while the link waits.
  std::thread later([&] { fake.deliver(Bytes{0x64, 0, 0, 0}); });
  // WaitReceive blocks inside the component until the other thread's message arrives.
  EXPECT_TRUE(link->receiveRaw(buffer, 4));
  later.join();
  EXPECT_EQ(buffer[0], 0x64);
  EXPECT_TRUE(log.texts().empty());

  fake.deliver(Bytes{1, 2, 3});
  // A short message fails inside WaitReceive and is reported as a Receive error with the
  // component's description.
  EXPECT_FALSE(link->receiveRaw(buffer, 4));
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"COM error during Receive: (0x80004005) message of 3 bytes, 4 asked"});
  log.clear();
  fake.handhelds[0].sendResult = kFail;
  // A failing SendPair is reported as a Send error.
  EXPECT_FALSE(link->sendPacket(PacketHeader{kCmdPiece, 0, 3}, payload));
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"COM error during Send: (0x80004005) component failure"});
  log.clear();
  std::thread ender([&] { fake.endChannel(); });
  // WaitReceive returns kFalse when the channel ends, which receiveRaw turns into "Port closed".
  EXPECT_FALSE(link->receiveRaw(buffer, 4));
  ender.join();
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Port closed"});
  link->close(false);
}

TEST(UsbLinkClose, FinishesOnlyWhenAskedAndReleasesEverything) {
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish);
    FakeComponent fake;
    fake.handhelds = {handheldWithPin(u"1")};
    // close ignores FinishSession's result, so a failure changes nothing.
    fake.finishResult = kFail;  // not examined
    Link link;
    ASSERT_TRUE(link->open(1, kPacketBufferSize));
    // Opening the channel gave the component a reference to the sink, on top of the creator's.
    EXPECT_EQ(link->refCountForTesting(), 2);  // the component holds the sink
    link->close(finish);
    const auto record = fake.record();
    EXPECT_TRUE(record.channelEnded);
    // FinishSession runs only when close is asked to finish.
    EXPECT_EQ(record.finishCount, finish ? 1 : 0);
    EXPECT_EQ(record.devicesAlive, 0);
    // Releasing the channel made the component drop its sink reference, leaving only the
    // creator's.
    EXPECT_EQ(link->refCountForTesting(), 1);
    EXPECT_EQ(link->deviceForTesting(), nullptr);
  }
}

}  // namespace
}  // namespace modhaul
