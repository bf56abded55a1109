// Device and group requests driven packet by packet: groups, device data,
// event log, clock, radio, dumps, screens, streams, password and resets.
#include <gtest/gtest.h>

#include <cstring>

#include "handheld/device_data.h"
#include "handheld/testing/handheld_fixture.h"
#include "base/sha1.h"

namespace modhaul::handheld {
namespace {

using DeviceRequests = HandheldTest;

TEST_F(DeviceRequests, GroupsAreStoredLookedUpReplacedAndDeleted) {
  handshake();
  Bytes first = groupImage("suite", {"app", "lib"}, 3);
  ASSERT_EQ(putGroup(first), kReplyDone);
  ASSERT_EQ(putGroup(groupImage("other")), kReplyDone);

  // Any reply other than a single 'done' counts as -1, so a missing name compares cleanly; the
  // handle is the first two payload bytes.
  auto lookup = [&](const std::string& name) -> int {
    auto replies = send(kCmdGetGroupHandleByName, Bytes(name.begin(), name.end()));
    if (replies.size() != 1 || replies[0].code != kReplyDone) return -1;
    return readBE16(replies[0].payload.data());
  };
  int suite = lookup("suite");
  ASSERT_GT(suite, 0);
  EXPECT_EQ(lookup("nothing"), -1);
  EXPECT_EQ(list(kCmdGetGroupHandles).size(), 2u);
  Bytes opening;
  EXPECT_EQ(download(kCmdGetGroup, be16(static_cast<uint32_t>(suite)), &opening), first);
  // The download's opening begins with the total image size as a big-endian word.
  EXPECT_EQ(readBE32(opening.data()), first.size());

  // A group of the same name replaces the old one under a new handle.
  Bytes second = groupImage("suite", {"app"});
  ASSERT_EQ(putGroup(second), kReplyDone);
  int replaced = lookup("suite");
  EXPECT_NE(replaced, suite);
  EXPECT_EQ(download(kCmdGetGroup, be16(static_cast<uint32_t>(replaced))), second);
  // The replaced group's handle is retired, not reused, so asking for it answers invalid handle.
  EXPECT_EQ(status(kCmdGetGroup, be16(static_cast<uint32_t>(suite))), kReplyInvalidHandle);

  EXPECT_EQ(status(kCmdDeleteGroup, be16(static_cast<uint32_t>(replaced))), kReplyDone);
  // A second delete of the same handle finds nothing, so delete is not repeatable.
  EXPECT_EQ(status(kCmdDeleteGroup, be16(static_cast<uint32_t>(replaced))), kReplyInvalidHandle);
  EXPECT_EQ(lookup("suite"), -1);
  EXPECT_EQ(list(kCmdGetGroupHandles).size(), 1u);
}

TEST_F(DeviceRequests, ImagesThatAreNotGroupsAreRejected) {
  handshake();
  Bytes good = groupImage("suite", {"app"});
  struct Case {
    const char* what;
    Bytes image;
  };
  Bytes badMagic = good;
  // Byte 0 belongs to the magic and byte 4 to the checksum, which the cut-entry case below
  // rewrites as a little-endian word.
  badMagic[0] ^= 1;
  Bytes badChecksum = good;
  badChecksum[4] ^= 1;
  Bytes unterminatedName = groupImage("x");
  // Cutting the image to 13 bytes and ending it in 'x' leaves the name that starts at offset 12
  // with no terminator.
  unterminatedName.resize(13);
  unterminatedName[12] = 'x';
  Bytes cutEntry = groupImage("suite");
  cutEntry.push_back(0);  // a module entry whose text has no end
  cutEntry.push_back(0);
  cutEntry.push_back('a');
  // The checksum is recomputed over everything after the 12-byte header, so only the unterminated
  // entry can cause the rejection.
  writeLE32(cutEntry.data() + 4, crc32Update(0xFFFFFFFF, cutEntry.data() + 12,
                                             static_cast<int32_t>(cutEntry.size() - 12)));
  for (const Case& c : {Case{"magic", badMagic}, Case{"checksum", badChecksum},
                        Case{"name", unterminatedName}, Case{"entry", cutEntry},
                        Case{"random", Bytes(64, 0x5A)}, Case{"module", moduleImage("app")}}) {
    EXPECT_EQ(putGroup(c.image), kReplyRejected) << c.what;
  }
  // A declared size of 0 is rejected, while 1 MiB is refused as a bad parameter; neither leaves a
  // group behind.
  EXPECT_EQ(status(kCmdPutGroup, be32(0)), kReplyRejected);
  EXPECT_EQ(status(kCmdPutGroup, be32(1 << 20)), kReplyInvalidParameter);
  EXPECT_TRUE(list(kCmdGetGroupHandles).empty());
}

TEST_F(DeviceRequests, DeviceInformationAndRadio) {
  // The PIN is set before rebuilding the device so that deviceInfo reads it back at offset 4.
  config_.pin = static_cast<int32_t>(0x2100ABCD);
  rebuild();
  handshake();
  auto info = [&] {
    auto replies = send(kCmdGetDeviceInfo);
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload.size(), kDeviceInfoSize);
    return replies[0].payload;
  };
  Bytes p = info();
  EXPECT_EQ(readBE32(&p[0]), kHardwareId);
  EXPECT_EQ(readBE32(&p[4]), 0x2100ABCDu);
  // A fresh device has every supported radio active: mask at offset 28, radio-on word at offset
  // 24.
  EXPECT_EQ(readBE32(&p[28]), kSupportedWafs);
  EXPECT_EQ(readBE32(&p[24]), 1u);

  // Deactivating every bit clears both the mask and the radio-on word.
  EXPECT_EQ(status(kCmdDeactivateWafs, be32(0xFFFFFFFF)), kReplyDone);
  p = info();
  EXPECT_EQ(readBE32(&p[24]), 0u);
  EXPECT_EQ(readBE32(&p[28]), 0u);
  // Activating all 32 bits turns on only kSupportedWafs (0x1F).
  EXPECT_EQ(status(kCmdActivateWafs, be32(0xFFFFFFFF)), kReplyDone);  // only the radios it has
  EXPECT_EQ(readBE32(&info()[28]), kSupportedWafs);
  // The legacy request replaces the whole mask, so 0 turns every radio off.
  EXPECT_EQ(status(kCmdSetWafsLegacy, be32(0)), kReplyDone);
  EXPECT_EQ(readBE32(&info()[28]), 0u);
  EXPECT_EQ(status(kCmdActivateWafs, be32(2)), kReplyDone);
  EXPECT_EQ(readBE32(&info()[28]), 2u);
  // A one-byte payload is too short for the 32-bit mask.
  EXPECT_EQ(status(kCmdActivateWafs, Bytes{1}), kReplyInvalidParameter);

  for (uint8_t code : {kCmdGetOSMetrics, kCmdGetBootromMetrics}) {
    auto replies = send(code);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, kReplyDone);
    EXPECT_FALSE(replies[0].payload.empty());
  }
}

TEST_F(DeviceRequests, EventLogRecordsWhatHappenedWithDeviceTime) {
  handshake();  // logs the connect
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  auto count = [&] {
    auto replies = send(kCmdGetEventLogSize);
    return readBE32(replies.at(0).payload.data());
  };
  auto entry = [&](uint32_t index) {
    auto replies = send(kCmdGetEventLogEntry, be16(index));
    EXPECT_EQ(replies.size(), 1u);
    const Bytes& p = replies[0].payload;
    // Each entry's payload starts with a big-endian u16 giving the length of the text that
    // follows.
    EXPECT_EQ(readBE16(p.data()), p.size() - 2);
    return std::string(p.begin() + 2, p.end());
  };
  // Two entries: the handshake's connect and the module load.
  ASSERT_EQ(count(), 2u);
  char time[40];
  // The fixture's host clock is kClockMs and no offset is set yet, so the first entry carries it
  // as lowercase hex.
  std::snprintf(time, sizeof time, "time: 0x%llx ", static_cast<unsigned long long>(kClockMs));
  EXPECT_EQ(entry(0), std::string("LOADER ") + time + "desktop connected");
  EXPECT_NE(entry(1).find("loaded module app 1.0"), std::string::npos);
  // Index 2 equals the count and is out of range.
  EXPECT_EQ(status(kCmdGetEventLogEntry, be16(2)), kReplyInvalidParameter);

  // A connect is logged again only after something else was: a desktop
  // polling the log does not fill it with its connects.
  handshake();
  // The newest entry was the load, so this connect is logged; the two after it find a connect
  // already newest and add nothing.
  ASSERT_EQ(count(), 3u);
  EXPECT_NE(entry(2).find("desktop connected"), std::string::npos);
  handshake();
  handshake();
  EXPECT_EQ(count(), 3u);

  // The clock: 124 moves device time, which later entries carry.
  EXPECT_EQ(status(kCmdSetTime, be32(16)), kReplyDone);
  EXPECT_EQ(status(kCmdLogStackTraces), kReplyDone);
  std::string last = entry(count() - 1);
  EXPECT_NE(last.find("time: 0x3e80 "), std::string::npos) << last;
  EXPECT_NE(last.find("thread app"), std::string::npos) << last;

  // The recovery value is written into its log entry.
  EXPECT_EQ(status(kCmdRecoverFlash, be32(4096)), kReplyDone);
  EXPECT_NE(entry(count() - 1).find("4096"), std::string::npos);
  EXPECT_EQ(status(kCmdClearEventLog), kReplyDone);
  EXPECT_EQ(count(), 0u);
}

TEST_F(DeviceRequests, ScreensDescribeThemselvesAndShowTheApplications) {
  handshake();
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  struct Case {
    uint32_t screen;
    uint16_t type, width, height, depth;
    size_t size;
  };
  // Each 16-bit screen is 240 × 160 × 2 = 76800 bytes; the data size must match the size stated in
  // the opening.
  for (Case c : {Case{0, 1, 240, 160, 16, 76800}, Case{1, 1, 240, 160, 16, 76800},
                 Case{2, 2, 128, 100, 1, 128 * 13}}) {
    Bytes opening;
    Bytes data = download(kCmdScreenDump, be32(c.screen), &opening);
    // The opening is 12 bytes: a big-endian u32 size, then type, width, height and depth as u16s.
    ASSERT_EQ(opening.size(), 12u);
    EXPECT_EQ(readBE32(&opening[0]), c.size);
    EXPECT_EQ(readBE16(&opening[4]), c.type);
    EXPECT_EQ(readBE16(&opening[6]), c.width);
    EXPECT_EQ(readBE16(&opening[8]), c.height);
    EXPECT_EQ(readBE16(&opening[10]), c.depth);
    EXPECT_EQ(data.size(), c.size);
  }
  EXPECT_EQ(status(kCmdScreenDump, be32(3)), kReplyInvalidParameter);

  // Installing another application changes the picture.
  Bytes before = download(kCmdScreenDump, be32(1));
  ASSERT_EQ(load(moduleImage("zzz")), kReplyDone);
  // Screen 1 lists the installed module names, so a new module changes its bytes.
  EXPECT_NE(download(kCmdScreenDump, be32(1)), before);
}

TEST_F(DeviceRequests, VmDumpCarriesFixupsTheDesktopCanApply) {
  handshake();
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  Bytes dump = download(kCmdJavaDump, {});
  // The 6000-byte heap fill makes the dump longer than two payloads, so it arrives over several
  // packets.
  ASSERT_GT(dump.size(), 2u * kMaxPayload);
  size_t n = dump.size();
  EXPECT_EQ(std::memcmp(&dump[n - 8], "NULL\0\0\0\0", 8), 0);
  // The fix-ups are applied the way a desktop would: each target must still hold the zero
  // placeholder before the stored value is copied over it.
  for (size_t at : {n - 24, n - 40}) {
    ASSERT_EQ(std::memcmp(&dump[at], "FXUP\0\0\0\x08", 8), 0);
    uint32_t target = readBE32(&dump[at + 8]);
    ASSERT_LT(target + 4, n);
    EXPECT_EQ(readBE32(&dump[target]), 0u) << "placeholder must still be zero";
    std::memcpy(&dump[target], &dump[at + 12], 4);
  }
  EXPECT_EQ(readBE32(&dump[12]), 1u);  // one module
  // The length equals n − 40 because vmDump measured the dump before appending the 40-byte
  // trailer.
  EXPECT_EQ(readBE32(&dump[8]), n - 40);

  Bytes opening;
  Bytes nv = download(kCmdNvStoreDump, {}, &opening);
  EXPECT_EQ(nv.size(), kNvStoreSize);
  EXPECT_EQ(readBE32(opening.data()), kNvStoreSize);
}

TEST_F(DeviceRequests, StreamsAndSimpleSettings) {
  handshake();
  // The opening holds the stream name "s" and the info "info", each ending in a NUL; the data size
  // follows as a big-endian word.
  Bytes opening{'s', 0, 'i', 'n', 'f', 'o', 0};
  Bytes data(5000, 7);
  Bytes withSize = opening;
  auto size = be32(5000);
  withSize.insert(withSize.end(), size.begin(), size.end());
  EXPECT_EQ(upload(kCmdLoadOtaslStream, withSize, data), kReplyDone);
  EXPECT_EQ(store_.streamCount(), 1);
  EXPECT_EQ(status(kCmdPurgeOtaslStream, Bytes{'s', 0}), kReplyDone);
  // Once purged, the name is unknown, so a second purge answers invalid handle.
  EXPECT_EQ(status(kCmdPurgeOtaslStream, Bytes{'s', 0}), kReplyInvalidHandle);
  // An opening with only a name and no info or size fields is refused as a bad parameter.
  EXPECT_EQ(status(kCmdLoadOtaslStream, Bytes{'s', 0}), kReplyInvalidParameter);

  EXPECT_EQ(status(kCmdSetOtaslState, be32(3)), kReplyDone);
  EXPECT_EQ(device_->otaslState(), 3u);
  EXPECT_EQ(status(kCmdDebugMode, Bytes{1}), kReplyDone);
  EXPECT_TRUE(device_->vmDebug());
  // Debug mode accepts 1, while 7 is refused.
  EXPECT_EQ(status(kCmdDebugMode, Bytes{7}), kReplyInvalidParameter);
  EXPECT_EQ(status(kCmdSupportsHotSwap, Bytes{0, 0}), kReplyDone);

  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  // Loading the module created one persistent record; deleting the persistent store keeps the
  // module installed.
  EXPECT_EQ(store_.persistentRecordCount(), 1);
  EXPECT_EQ(status(kCmdDeletePersistentStore), kReplyDone);
  EXPECT_EQ(store_.persistentRecordCount(), 0);
  EXPECT_EQ(list(kCmdGetModuleHandles).size(), 1u);
}

TEST_F(DeviceRequests, FactoryResetErasesUserDataAndFinishesTheSession) {
  handshake();
  // The module is loaded without a reset, and the factory reset still removes it.
  ASSERT_EQ(load(moduleImage("app"), kCmdLoadStartNoReset), kReplyDone);
  ASSERT_EQ(putGroup(groupImage("suite")), kReplyDone);
  EXPECT_EQ(status(kCmdResetToFactory), kReplyDone);
  EXPECT_TRUE(list(kCmdGetModuleHandles).empty());
  EXPECT_TRUE(list(kCmdGetGroupHandles).empty());
  // The factory reset ended the session, so the disconnect answers finish.
  EXPECT_EQ(status(kCmdDisconnect), kReplyFinish);
}

TEST_F(DeviceRequests, PasswordAttemptsArePersistentAndTheLastOneErases) {
  config_.maxAttempts = 3;
  rebuild();
  handshake();
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  std::array<uint8_t, kPasswordDigestSize> digest{};
  // The stored digest is SHA-1 of "secret"; answerFor builds SHA-1(nonce || digest) as
  // checkPasswordAnswer expects.
  sha1Digest(reinterpret_cast<const uint8_t*>("secret"), 6, digest.data(), kPasswordDigestSize);
  device_->setPasswordDigest(digest);
  uint8_t nonce[kPasswordNonceSize] = {1, 2, 3};
  auto answerFor = [&](const std::array<uint8_t, kPasswordDigestSize>& d) {
    uint8_t input[kPasswordNonceSize + kPasswordDigestSize];
    std::memcpy(input, nonce, kPasswordNonceSize);
    std::memcpy(input + kPasswordNonceSize, d.data(), kPasswordDigestSize);
    std::array<uint8_t, kPasswordDigestSize> answer{};
    sha1Digest(input, sizeof input, answer.data(), kPasswordDigestSize);
    return answer;
  };
  std::array<uint8_t, kPasswordDigestSize> wrong{};
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::kWrong);
  // Rebuilding makes a new Device over the same store, so the 2 shows the wrong answer was
  // committed rather than kept only for this run.
  rebuild();  // the count survives a restart
  EXPECT_EQ(device_->attemptsLeft(), 2);
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(digest).data()),
            PasswordResult::kAccepted);
  // A right answer restores the count to maxAttempts (3).
  EXPECT_EQ(device_->attemptsLeft(), 3);
  // Setting the same password again keeps the count; the last failure erases.
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::kWrong);
  device_->setPasswordDigest(digest);
  // The count stays at 2 because the digest set again is the same one.
  EXPECT_EQ(device_->attemptsLeft(), 2);
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::kWrong);
  // With three attempts, the wrong answers take the count to 2 and then 1, and the last one erases
  // the password and every module.
  EXPECT_EQ(device_->checkPasswordAnswer(nonce, answerFor(wrong).data()), PasswordResult::kErased);
  EXPECT_FALSE(device_->hasPassword());
  EXPECT_TRUE(device_->moduleHandles().empty());
}

}  // namespace
}  // namespace modhaul::handheld
