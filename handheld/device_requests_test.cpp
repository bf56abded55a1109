// Device and group requests driven packet by packet: groups, device data,
// event log, clock, radio, dumps, screens, streams, password and resets.
#include <gtest/gtest.h>

#include <cstring>

#include "handheld/device_data.h"
#include "handheld/handheld_fixture.h"
#include "link/sha1.h"

namespace modhaul::handheld {
namespace {

using DeviceRequests = HandheldTest;

TEST_F(DeviceRequests, GroupsAreStoredLookedUpReplacedAndDeleted) {
  handshake();
  Bytes first = groupImage("suite", {"app", "lib"}, 3);
  ASSERT_EQ(putGroup(first), StatusOk);
  ASSERT_EQ(putGroup(groupImage("other")), StatusOk);

  auto lookup = [&](const std::string& name) -> int {
    auto replies = send(CmdGetGroupHandleByName, Bytes(name.begin(), name.end()));
    if (replies.size() != 1 || replies[0].code != StatusOk) return -1;
    return readBE16(replies[0].payload.data());
  };
  int suite = lookup("suite");
  ASSERT_GT(suite, 0);
  EXPECT_EQ(lookup("nothing"), -1);
  EXPECT_EQ(list(CmdGetGroupHandles).size(), 2u);
  Bytes opening;
  EXPECT_EQ(download(CmdGetGroup, be16(static_cast<uint32_t>(suite)), &opening), first);
  EXPECT_EQ(readBE32(opening.data()), first.size());

  // A group of the same name replaces the old one under a new handle.
  Bytes second = groupImage("suite", {"app"});
  ASSERT_EQ(putGroup(second), StatusOk);
  int replaced = lookup("suite");
  EXPECT_NE(replaced, suite);
  EXPECT_EQ(download(CmdGetGroup, be16(static_cast<uint32_t>(replaced))), second);
  EXPECT_EQ(status(CmdGetGroup, be16(static_cast<uint32_t>(suite))), StatusInvalidHandle);

  EXPECT_EQ(status(CmdDeleteGroup, be16(static_cast<uint32_t>(replaced))), StatusOk);
  EXPECT_EQ(status(CmdDeleteGroup, be16(static_cast<uint32_t>(replaced))), StatusInvalidHandle);
  EXPECT_EQ(lookup("suite"), -1);
  EXPECT_EQ(list(CmdGetGroupHandles).size(), 1u);
}

TEST_F(DeviceRequests, ImagesThatAreNotGroupsAreRejected) {
  handshake();
  Bytes good = groupImage("suite", {"app"});
  struct Case {
    const char* what;
    Bytes image;
  };
  Bytes badMagic = good;
  badMagic[0] ^= 1;
  Bytes badChecksum = good;
  badChecksum[4] ^= 1;
  Bytes unterminatedName = groupImage("x");
  unterminatedName.resize(13);
  unterminatedName[12] = 'x';
  Bytes cutEntry = groupImage("suite");
  cutEntry.push_back(0);  // a module entry whose text has no end
  cutEntry.push_back(0);
  cutEntry.push_back('a');
  writeLE32(cutEntry.data() + 4, crc32Update(0xFFFFFFFF, cutEntry.data() + 12,
                                             static_cast<int32_t>(cutEntry.size() - 12)));
  for (const Case& c : {Case{"magic", badMagic}, Case{"checksum", badChecksum},
                        Case{"name", unterminatedName}, Case{"entry", cutEntry},
                        Case{"random", Bytes(64, 0x5A)}, Case{"module", moduleImage("app")}}) {
    EXPECT_EQ(putGroup(c.image), StatusRejected) << c.what;
  }
  EXPECT_EQ(status(CmdPutGroup, be32(0)), StatusRejected);
  EXPECT_EQ(status(CmdPutGroup, be32(1 << 20)), StatusInvalidParameter);
  EXPECT_TRUE(list(CmdGetGroupHandles).empty());
}

TEST_F(DeviceRequests, DeviceInformationAndRadio) {
  config_.pin = static_cast<int32_t>(0x2100ABCD);
  rebuild();
  handshake();
  auto info = [&] {
    auto replies = send(CmdGetDeviceInfo);
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload.size(), DeviceInfoSize);
    return replies[0].payload;
  };
  Bytes p = info();
  EXPECT_EQ(readBE32(&p[0]), HardwareId);
  EXPECT_EQ(readBE32(&p[4]), 0x2100ABCDu);
  EXPECT_EQ(readBE32(&p[28]), SupportedWafs);
  EXPECT_EQ(readBE32(&p[24]), 1u);

  EXPECT_EQ(status(CmdDeactivateWafs, be32(0xFFFFFFFF)), StatusOk);
  p = info();
  EXPECT_EQ(readBE32(&p[24]), 0u);
  EXPECT_EQ(readBE32(&p[28]), 0u);
  EXPECT_EQ(status(CmdActivateWafs, be32(0xFFFFFFFF)), StatusOk);  // only the radios it has
  EXPECT_EQ(readBE32(&info()[28]), SupportedWafs);
  EXPECT_EQ(status(CmdSetWafsLegacy, be32(0)), StatusOk);
  EXPECT_EQ(readBE32(&info()[28]), 0u);
  EXPECT_EQ(status(CmdActivateWafs, be32(2)), StatusOk);
  EXPECT_EQ(readBE32(&info()[28]), 2u);
  EXPECT_EQ(status(CmdActivateWafs, Bytes{1}), StatusInvalidParameter);

  for (uint8_t code : {CmdGetOSMetrics, CmdGetBootromMetrics}) {
    auto replies = send(code);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, StatusOk);
    EXPECT_FALSE(replies[0].payload.empty());
  }
}

TEST_F(DeviceRequests, EventLogRecordsWhatHappenedWithDeviceTime) {
  handshake();  // logs the connect
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  auto count = [&] {
    auto replies = send(CmdGetEventLogSize);
    return readBE32(replies.at(0).payload.data());
  };
  auto entry = [&](uint32_t index) {
    auto replies = send(CmdGetEventLogEntry, be16(index));
    EXPECT_EQ(replies.size(), 1u);
    const Bytes& p = replies[0].payload;
    EXPECT_EQ(readBE16(p.data()), p.size() - 2);
    return std::string(p.begin() + 2, p.end());
  };
  ASSERT_EQ(count(), 2u);
  char time[40];
  std::snprintf(time, sizeof time, "time: 0x%llx ", static_cast<unsigned long long>(ClockMs));
  EXPECT_EQ(entry(0), std::string("LOADER ") + time + "desktop connected");
  EXPECT_NE(entry(1).find("loaded module app 1.0"), std::string::npos);
  EXPECT_EQ(status(CmdGetEventLogEntry, be16(2)), StatusInvalidParameter);

  // The clock: 124 moves device time, which later entries carry.
  EXPECT_EQ(status(CmdSetTime, be32(16)), StatusOk);
  EXPECT_EQ(status(CmdLogStackTraces), StatusOk);
  std::string last = entry(count() - 1);
  EXPECT_NE(last.find("time: 0x3e80 "), std::string::npos) << last;
  EXPECT_NE(last.find("thread app"), std::string::npos) << last;

  EXPECT_EQ(status(CmdRecoverFlash, be32(4096)), StatusOk);
  EXPECT_NE(entry(count() - 1).find("4096"), std::string::npos);
  EXPECT_EQ(status(CmdClearEventLog), StatusOk);
  EXPECT_EQ(count(), 0u);
}

TEST_F(DeviceRequests, ScreensDescribeThemselvesAndShowTheApplications) {
  handshake();
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  struct Case {
    uint32_t screen;
    uint16_t type, width, height, depth;
    size_t size;
  };
  for (Case c : {Case{0, 1, 240, 160, 16, 76800}, Case{1, 1, 240, 160, 16, 76800},
                 Case{2, 2, 128, 100, 1, 128 * 13}}) {
    Bytes opening;
    Bytes data = download(CmdScreenDump, be32(c.screen), &opening);
    ASSERT_EQ(opening.size(), 12u);
    EXPECT_EQ(readBE32(&opening[0]), c.size);
    EXPECT_EQ(readBE16(&opening[4]), c.type);
    EXPECT_EQ(readBE16(&opening[6]), c.width);
    EXPECT_EQ(readBE16(&opening[8]), c.height);
    EXPECT_EQ(readBE16(&opening[10]), c.depth);
    EXPECT_EQ(data.size(), c.size);
  }
  EXPECT_EQ(status(CmdScreenDump, be32(3)), StatusInvalidParameter);

  // Installing another application changes the picture.
  Bytes before = download(CmdScreenDump, be32(1));
  ASSERT_EQ(load(moduleImage("zzz")), StatusOk);
  EXPECT_NE(download(CmdScreenDump, be32(1)), before);
}

TEST_F(DeviceRequests, VmDumpCarriesFixupsTheDesktopCanApply) {
  handshake();
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  Bytes dump = download(CmdJavaDump, {});
  ASSERT_GT(dump.size(), 2u * MaxPayload);
  size_t n = dump.size();
  EXPECT_EQ(std::memcmp(&dump[n - 8], "NULL\0\0\0\0", 8), 0);
  for (size_t at : {n - 24, n - 40}) {
    ASSERT_EQ(std::memcmp(&dump[at], "FXUP\0\0\0\x08", 8), 0);
    uint32_t target = readBE32(&dump[at + 8]);
    ASSERT_LT(target + 4, n);
    EXPECT_EQ(readBE32(&dump[target]), 0u) << "placeholder must still be zero";
    std::memcpy(&dump[target], &dump[at + 12], 4);
  }
  EXPECT_EQ(readBE32(&dump[12]), 1u);  // one module
  EXPECT_EQ(readBE32(&dump[8]), n - 40);

  Bytes opening;
  Bytes nv = download(CmdNvStoreDump, {}, &opening);
  EXPECT_EQ(nv.size(), NvStoreSize);
  EXPECT_EQ(readBE32(opening.data()), NvStoreSize);
}

TEST_F(DeviceRequests, StreamsAndSimpleSettings) {
  handshake();
  Bytes opening{'s', 0, 'i', 'n', 'f', 'o', 0};
  Bytes data(5000, 7);
  Bytes withSize = opening;
  auto size = be32(5000);
  withSize.insert(withSize.end(), size.begin(), size.end());
  EXPECT_EQ(upload(CmdLoadOtaslStream, withSize, data), StatusOk);
  EXPECT_EQ(store_.streamCount(), 1);
  EXPECT_EQ(status(CmdPurgeOtaslStream, Bytes{'s', 0}), StatusOk);
  EXPECT_EQ(status(CmdPurgeOtaslStream, Bytes{'s', 0}), StatusInvalidHandle);
  EXPECT_EQ(status(CmdLoadOtaslStream, Bytes{'s', 0}), StatusInvalidParameter);

  EXPECT_EQ(status(CmdSetOtaslState, be32(3)), StatusOk);
  EXPECT_EQ(device_->otaslState(), 3u);
  EXPECT_EQ(status(CmdDebugMode, Bytes{1}), StatusOk);
  EXPECT_TRUE(device_->vmDebug());
  EXPECT_EQ(status(CmdDebugMode, Bytes{7}), StatusInvalidParameter);
  EXPECT_EQ(status(CmdSupportsHotSwap, Bytes{0, 0}), StatusOk);

  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  EXPECT_EQ(store_.persistentRecordCount(), 1);
  EXPECT_EQ(status(CmdDeletePersistentStore), StatusOk);
  EXPECT_EQ(store_.persistentRecordCount(), 0);
  EXPECT_EQ(list(CmdGetModuleHandles).size(), 1u);
}

TEST_F(DeviceRequests, FactoryResetErasesUserDataAndFinishesTheSession) {
  handshake();
  ASSERT_EQ(load(moduleImage("app"), CmdLoadStartNoReset), StatusOk);
  ASSERT_EQ(putGroup(groupImage("suite")), StatusOk);
  EXPECT_EQ(status(CmdResetToFactory), StatusOk);
  EXPECT_TRUE(list(CmdGetModuleHandles).empty());
  EXPECT_TRUE(list(CmdGetGroupHandles).empty());
  EXPECT_EQ(status(CmdDisconnect), StatusFinish);
}

TEST_F(DeviceRequests, PasswordAttemptsArePersistentAndTheLastOneErases) {
  config_.maxAttempts = 3;
  rebuild();
  handshake();
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  std::array<uint8_t, DigestSize> digest{};
  sha1Digest(reinterpret_cast<const uint8_t*>("secret"), 6, digest.data(), DigestSize);
  device_->setPasswordDigest(digest);
  uint8_t nonce[PasswordNonceSize] = {1, 2, 3};
  auto answerFor = [&](const std::array<uint8_t, DigestSize>& d) {
    uint8_t input[PasswordNonceSize + DigestSize];
    std::memcpy(input, nonce, PasswordNonceSize);
    std::memcpy(input + PasswordNonceSize, d.data(), DigestSize);
    std::array<uint8_t, DigestSize> answer{};
    sha1Digest(input, sizeof input, answer.data(), DigestSize);
    return answer;
  };
  std::array<uint8_t, DigestSize> wrong{};
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::Wrong);
  rebuild();  // the count survives a restart
  EXPECT_EQ(device_->attemptsLeft(), 2);
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(digest).data()),
            PasswordResult::Accepted);
  EXPECT_EQ(device_->attemptsLeft(), 3);
  // Setting the same password again keeps the count; the last failure erases.
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::Wrong);
  device_->setPasswordDigest(digest);
  EXPECT_EQ(device_->attemptsLeft(), 2);
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::Wrong);
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::Erased);
  EXPECT_FALSE(device_->hasPassword());
  EXPECT_TRUE(device_->moduleHandles().empty());
}

}  // namespace
}  // namespace modhaul::handheld
