// Module requests driven packet by packet: load, list, info, dependencies,
// siblings, save, erase, pending changes and the knobs that touch them.
#include <gtest/gtest.h>

#include "handheld/testing/handheld_fixture.h"

namespace modhaul::handheld {
namespace {

using ModuleRequests = HandheldTest;

// Before the handshake, the test expects every request except a disconnect to get the
// unknown-request reply, a cancel to get no reply at all, and the disconnect to be answered as
// done; after the handshake, the same handle listing succeeds.
TEST_F(ModuleRequests, OnlyTheHandshakeAndDisconnectWorkBeforeTheHandshake) {
  EXPECT_EQ(status(kCmdGetModuleHandles), kReplyUnknownRequest);
  EXPECT_EQ(status(kCmdGetDeviceInfo), kReplyUnknownRequest);
  EXPECT_EQ(status(kCmdDisconnect), kReplyDone);
  EXPECT_TRUE(send(kCmdCancel).empty());
  handshake();
  EXPECT_EQ(status(kCmdGetModuleHandles), kReplyDone);
}

TEST_F(ModuleRequests, LoadListsTheModuleWithItsInformation) {
  handshake();
  // The size check on the next line shows the image is longer than two payloads, so the upload
  // below has to be sent in at least three pieces.
  Bytes image = moduleImage("app", {}, {}, 4000);  // more than one piece
  ASSERT_GT(image.size(), 2 * static_cast<size_t>(kMaxPayload));
  EXPECT_EQ(load(image), kReplyDone);

  auto handles = list(kCmdGetModuleHandles);
  ASSERT_EQ(handles.size(), 1u);
  // For a module with no sibling table, both info requests are expected to give the same 24-byte
  // layout: a 16-bit value, a 32-bit value, a name and a version (each as a 16-bit length followed
  // by its bytes), then two 32-bit values. For "app" and "1.0" the name sits at 8..10 and the
  // version length at 11.
  for (uint8_t code : {kCmdGetModuleInfo, kCmdGetSiblingModuleInfo}) {
    auto replies = send(code, be16(handles[0]));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].code, kReplyDone);
    const Bytes& p = replies[0].payload;
    // Only the low 16 bits of the image size fit this field; the full size is read at offset 16.
    EXPECT_EQ(readBE16(&p[0]), image.size() & 0xFFFF);
    EXPECT_EQ(readBE32(&p[2]), 0x5F000000u);
    ASSERT_EQ(readBE16(&p[6]), 3);
    EXPECT_EQ(std::string(p.begin() + 8, p.begin() + 11), "app");
    ASSERT_EQ(readBE16(&p[11]), 3);
    EXPECT_EQ(std::string(p.begin() + 13, p.begin() + 16), "1.0");
    EXPECT_EQ(readBE32(&p[16]), image.size());
    EXPECT_EQ(readBE32(&p[20]), 0u);
    EXPECT_EQ(p.size(), 24u);
  }
  EXPECT_EQ(handleOf("app"), handles[0]);
  // With one module installed, both an unknown name and the next handle up are expected to be
  // refused as invalid handles.
  EXPECT_EQ(status(kCmdGetModuleHandleByName, Bytes{'x'}), kReplyInvalidHandle);
  EXPECT_EQ(status(kCmdGetModuleInfo, be16(handles[0] + 1)), kReplyInvalidHandle);
}

TEST_F(ModuleRequests, ResetLoadMakesTheDisconnectFinishTheSession) {
  struct Case {
    uint8_t loadCode;
    uint8_t disconnect;
  };
  // A load started with kCmdLoadStart is expected to make the next disconnect reply finish and set
  // the handler's finish flag; the no-reset start leaves a plain done. Each pass needs its own
  // handshake because the disconnect ends the session.
  for (Case c : {Case{kCmdLoadStart, kReplyFinish}, Case{kCmdLoadStartNoReset, kReplyDone}}) {
    handshake();
    EXPECT_EQ(load(moduleImage("app"), c.loadCode), kReplyDone);
    EXPECT_EQ(status(kCmdDisconnect), c.disconnect) << int{c.loadCode};
    EXPECT_EQ(handler_->finishRequested(), c.disconnect == kReplyFinish);
  }
}

TEST_F(ModuleRequests, BadUploadsInstallNothing) {
  handshake();
  Bytes good = moduleImage("app");
  // Flipping the first byte makes the image unrecognisable as a module. Announced sizes of 0 and
  // 200000 are refused outright, and a two-byte argument in place of a 32-bit size is an invalid
  // parameter.
  Bytes notModule = good;
  notModule[0] ^= 0xFF;
  EXPECT_EQ(load(notModule), kReplyRejected);
  EXPECT_EQ(status(kCmdLoadStart, be32(0)), kReplyRejected);
  EXPECT_EQ(status(kCmdLoadStart, be32(200000)), kReplyRejected);
  EXPECT_EQ(status(kCmdLoadStart, Bytes{1, 2}), kReplyInvalidParameter);

  // Pieces beyond the announced size drop the staged image.
  ASSERT_EQ(status(kCmdLoadStart, be32(static_cast<uint32_t>(good.size() - 4))), kReplyDone);
  // The announced size is 4 bytes short, so sending the whole image as one piece overruns it.
  EXPECT_EQ(status(kCmdPiece, good), kReplyInvalidParameter);
  EXPECT_EQ(status(kCmdPiece, Bytes{1}), kReplyInvalidParameter);  // nothing staged any more

  // An oversized packet is refused and the transfer with it.
  ASSERT_EQ(status(kCmdLoadStart, be32(4000)), kReplyDone);
  // Here the test expects a 3000-byte piece to exceed the packet limit, so that piece and its
  // transfer are refused; the final check confirms that none of these attempts installed anything.
  EXPECT_EQ(status(kCmdPiece, Bytes(3000, 0)), kReplyInvalidParameter);
  EXPECT_TRUE(list(kCmdGetModuleHandles).empty());
}

TEST_F(ModuleRequests, CancelDiscardsTheStagedModule) {
  handshake();
  Bytes image = moduleImage("app", {}, {}, 4000);
  ASSERT_EQ(status(kCmdLoadStart, be32(static_cast<uint32_t>(image.size()))), kReplyDone);
  EXPECT_EQ(status(kCmdPiece, Bytes(image.begin(), image.begin() + kMaxPayload)), kReplyDone);
  // A cancel during an upload is expected to get no reply. The piece that follows then fails,
  // which shows nothing is staged any more.
  EXPECT_TRUE(send(kCmdCancel).empty());
  EXPECT_EQ(status(kCmdPiece, Bytes{1}), kReplyInvalidParameter);
  EXPECT_TRUE(list(kCmdGetModuleHandles).empty());
  // Another request ends an unfinished upload the same way.
  ASSERT_EQ(status(kCmdLoadStart, be32(static_cast<uint32_t>(image.size()))), kReplyDone);
  EXPECT_EQ(status(kCmdGetDeviceInfo), kReplyDone);
  EXPECT_EQ(status(kCmdPiece, Bytes{1}), kReplyInvalidParameter);
  EXPECT_TRUE(list(kCmdGetModuleHandles).empty());
}

// Loading an image under a name already installed is expected to give it a new handle and make the
// old one invalid. After an erase, a reload within the same session is expected to get a handle
// above every earlier one.
TEST_F(ModuleRequests, ReplacingLoadRetiresTheOldHandleAndHandlesAreNotReused) {
  handshake();
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  uint16_t first = handleOf("app");
  ASSERT_EQ(load(moduleImage("app", {}, {}, 32)), kReplyDone);
  uint16_t second = handleOf("app");
  EXPECT_NE(first, second);
  EXPECT_EQ(list(kCmdGetModuleHandles), std::vector<uint16_t>{second});
  EXPECT_EQ(status(kCmdGetModuleInfo, be16(first)), kReplyInvalidHandle);

  ASSERT_EQ(status(kCmdDeleteModule, be16(second)), kReplyDone);
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  EXPECT_GT(handleOf("app"), second);
}

TEST_F(ModuleRequests, SiblingSetAndDependencies) {
  handshake();
  // "lib" is named by app's sibling table but never installed.
  ASSERT_EQ(load(moduleImage("app-1", {"app", "app-1"})), kReplyDone);
  ASSERT_EQ(load(moduleImage("other")), kReplyDone);
  ASSERT_EQ(load(moduleImage("app", {"app", "app-1", "lib"}, {"netlib", "gfx", "netlib"})),
            kReplyDone);
  uint16_t app = handleOf("app");
  uint16_t app1 = handleOf("app-1");
  // Sibling handles come back in the expected order app-1 then app. The uninstalled "lib" is
  // absent, and a module without a sibling table is its own only sibling.
  EXPECT_EQ(list(kCmdGetModuleSiblingHandles, be16(app)), (std::vector<uint16_t>{app1, app}));
  EXPECT_EQ(list(kCmdGetModuleSiblingHandles, be16(handleOf("other"))),
            std::vector<uint16_t>{handleOf("other")});
  EXPECT_EQ(status(kCmdGetModuleSiblingHandles, be16(999)), kReplyInvalidHandle);

  // The handle list names one module per application; its top-level
  // information gives the size of the whole set.
  EXPECT_EQ(list(kCmdGetModuleHandles), (std::vector<uint16_t>{app1, handleOf("other")}));
  // Reads the 32-bit size 8 bytes from the end of the reply, which in the 24-byte layout is the
  // value at offset 16.
  auto sizeBy = [&](uint8_t code, uint16_t handle) {
    auto replies = send(code, be16(handle));
    const Bytes& p = replies.at(0).payload;
    return readBE32(&p[p.size() - 8]);
  };
  size_t app1Size = moduleImage("app-1", {"app", "app-1"}).size();
  // The sibling info reports app-1 alone; the module info reports the whole set, app-1 plus app,
  // with the never-installed lib adding nothing.
  EXPECT_EQ(sizeBy(kCmdGetSiblingModuleInfo, app1), app1Size);
  EXPECT_EQ(sizeBy(kCmdGetModuleInfo, app1), app1Size + device_->module(app)->image.size());

  auto replies = send(kCmdGetModuleDependencies, be16(app));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].code, kReplyDone);
  std::string names(replies[0].payload.begin(), replies[0].payload.end());
  // Names are NUL-terminated in order of first appearance: "netlib" (6+1) plus "gfx" (3+1) makes
  // 11 bytes, and the repeated netlib is dropped.
  EXPECT_EQ(names, std::string("netlib\0gfx\0", 11));
}

TEST_F(ModuleRequests, SaveDownloadsTheImageInPieces) {
  handshake();
  Bytes image = moduleImage("app", {}, {}, 6000);
  ASSERT_EQ(load(image), kReplyDone);
  Bytes opening;
  // The opening reply of the save carries the total size as a big-endian 32-bit value, and the
  // pieces concatenated are expected to equal the loaded image.
  EXPECT_EQ(download(kCmdSaveModule, be16(handleOf("app")), &opening), image);
  EXPECT_EQ(readBE32(opening.data()), image.size());
  EXPECT_EQ(status(kCmdPiece), kReplyInvalidParameter);  // the download is over
  EXPECT_EQ(status(kCmdSaveModule, be16(77)), kReplyInvalidHandle);
}

TEST_F(ModuleRequests, ControlPacketResendsThePieceAForcedReplyWithheld) {
  handshake();
  Bytes image = moduleImage("app", {}, {}, 6000);
  ASSERT_EQ(load(image), kReplyDone);
  uint16_t handle = handleOf("app");
  // Forcing 'k' as the reply to piece requests needs a rebuild and a new handshake. The handle
  // taken before the rebuild is still used afterwards, so the installed module has to survive it.
  config_.answers[kCmdPiece] = 'k';
  rebuild();
  handshake();
  ASSERT_EQ(status(kCmdSaveModule, be16(handle)), kReplyDone);
  EXPECT_EQ(status(kCmdPiece), 'k');
  // After the forced reply has withheld the first piece, a refuse control packet is expected to
  // resend it: kReplyMore with the first kMaxPayload bytes, since the 6000-byte image needs more
  // pieces.
  auto again = send(kCmdControl, {}, kControlRefuse);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].code, kReplyMore);
  EXPECT_EQ(again[0].payload, Bytes(image.begin(), image.begin() + kMaxPayload));
  // Outside a download the control packet gets no answer.
  EXPECT_TRUE(send(kCmdCancel).empty());
  EXPECT_TRUE(send(kCmdControl, {}, kControlRefuse).empty());
}

TEST_F(ModuleRequests, EraseFollowsUseAndPolicy) {
  config_.inUseModules = {"busy"};
  config_.requiredModules = {"core"};
  rebuild();
  handshake();
  for (const char* name : {"app", "busy", "core"}) ASSERT_EQ(load(moduleImage(name)), kReplyDone);
  struct Case {
    const char* name;
    uint8_t code;
    uint8_t expected;
  };
  // Policy order as the cases expect it: a required module is refused even by a forced erase. A
  // running module is refused by a plain erase and merely scheduled by a forced one, while an idle
  // module is erased at once.
  for (Case c : {Case{"core", kCmdForceDeleteModule, kReplyRequired},
                 Case{"busy", kCmdDeleteModule, kReplyInUse},
                 Case{"busy", kCmdForceDeleteModule, kReplyPending},
                 Case{"app", kCmdDeleteModule, kReplyDone}}) {
    EXPECT_EQ(status(c.code, be16(handleOf(c.name))), c.expected) << c.name;
  }
  EXPECT_EQ(status(kCmdDeleteModule, be16(999)), kReplyInvalidHandle);
  // app is gone but busy stays listed until the pending changes are applied. The pending change
  // also makes the disconnect reply finish instead of done.
  EXPECT_EQ(list(kCmdGetModuleHandles).size(), 2u);  // busy waits for the reset
  EXPECT_EQ(status(kCmdDisconnect), kReplyFinish);
  device_->applyPendingChanges();
  EXPECT_EQ(list(kCmdGetModuleHandles), std::vector<uint16_t>{handleOf("core")});
}

TEST_F(ModuleRequests, ReplacingAModuleInUseWaitsForTheReset) {
  config_.inUseModules = {"app"};
  rebuild();
  handshake();
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  uint16_t old = handleOf("app");
  // A replacement for a running module waits: the old handle stays valid until the pending updates
  // are forced with a zero 16-bit argument, and only then does the new image get a new handle.
  EXPECT_EQ(load(moduleImage("app", {}, {}, 64)), kReplyPending);
  EXPECT_EQ(handleOf("app"), old);
  EXPECT_EQ(status(kCmdForcePendingUpdates, Bytes{0, 0}), kReplyDone);
  EXPECT_NE(handleOf("app"), old);
  auto record = device_->module(handleOf("app"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->image, moduleImage("app", {}, {}, 64));

  // The newest wish wins: an erase after a waiting replacement erases, a
  // load after a waiting erase installs.
  EXPECT_EQ(load(moduleImage("app", {}, {}, 32)), kReplyPending);
  EXPECT_EQ(status(kCmdForceDeleteModule, be16(handleOf("app"))), kReplyPending);
  device_->applyPendingChanges();
  EXPECT_TRUE(list(kCmdGetModuleHandles).empty());
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  EXPECT_EQ(status(kCmdDeleteAllModules), kReplyPending);
  EXPECT_EQ(load(moduleImage("app", {}, {}, 32)), kReplyPending);
  device_->applyPendingChanges();
  ASSERT_EQ(list(kCmdGetModuleHandles).size(), 1u);
  EXPECT_EQ(device_->module(handleOf("app"))->image, moduleImage("app", {}, {}, 32));
}

// A replacement that waits for a module in use does not outlive the module:
// once the module no longer runs, erasing or loading it directly drops what
// waits for it, so the next reset neither brings the erased module back nor
// rolls a newer load back to the older image.
TEST_F(ModuleRequests, AWaitingReplacementDoesNotOutliveTheModule) {
  config_.inUseModules = {"app"};
  rebuild();
  handshake();
  ASSERT_EQ(load(moduleImage("app")), kReplyDone);
  ASSERT_EQ(load(moduleImage("app", {}, {}, 64)), kReplyPending);

  // Rebuilding without "app" in the in-use set means the direct erase succeeds at once. The test
  // then checks that applying pending changes does not reinstate the waiting 64-variant.
  config_.inUseModules.clear();  // the application stopped running
  rebuild();
  handshake();
  ASSERT_EQ(status(kCmdDeleteModule, be16(handleOf("app"))), kReplyDone);
  device_->applyPendingChanges();
  EXPECT_TRUE(list(kCmdGetModuleHandles).empty()) << "the erased module came back at the reset";

  // The same with a newer load instead of the erase.
  config_.inUseModules = {"tool"};
  rebuild();
  handshake();
  ASSERT_EQ(load(moduleImage("tool")), kReplyDone);
  ASSERT_EQ(load(moduleImage("tool", {}, {}, 64)), kReplyPending);
  config_.inUseModules.clear();
  rebuild();
  handshake();
  // With "tool" no longer running, this load installs at once; the waiting 64-variant must not
  // overwrite it when changes are applied.
  ASSERT_EQ(load(moduleImage("tool", {}, {}, 32)), kReplyDone);
  device_->applyPendingChanges();
  EXPECT_EQ(device_->module(handleOf("tool"))->image, moduleImage("tool", {}, {}, 32))
      << "the reset replaced the newest load with an older waiting image";
}

TEST_F(ModuleRequests, WipeKeepsRequiredModulesAndDefersModulesInUse) {
  config_.inUseModules = {"busy"};
  config_.requiredModules = {"core"};
  rebuild();
  handshake();
  for (const char* name : {"app", "busy", "core"}) ASSERT_EQ(load(moduleImage(name)), kReplyDone);
  // The wipe is expected to erase app at once, keep core because policy requires it, and leave
  // busy pending. That is why two handles remain until the apply, after which only core does.
  EXPECT_EQ(status(kCmdDeleteAllModules), kReplyPending);
  EXPECT_EQ(list(kCmdGetModuleHandles).size(), 2u);
  device_->applyPendingChanges();
  EXPECT_EQ(list(kCmdGetModuleHandles), std::vector<uint16_t>{handleOf("core")});
}

TEST_F(ModuleRequests, PolicyAndCapacityRefuseLoads) {
  config_.excludedModules = {"game"};
  config_.flashCapacity = 3000;
  rebuild();
  handshake();
  EXPECT_EQ(load(moduleImage("game")), kReplyExcluded);
  // With 3000 bytes of flash, the image built with 4000 is refused as full, while the
  // default-sized image still fits.
  EXPECT_EQ(load(moduleImage("big", {}, {}, 4000)), kReplyFull);
  EXPECT_EQ(load(moduleImage("small")), kReplyDone);
  EXPECT_EQ(list(kCmdGetModuleHandles).size(), 1u);
}

TEST_F(ModuleRequests, LongListsAreSplitIntoPackets) {
  handshake();
  // 1020 handles of two bytes each fill exactly one kMaxPayload packet, so 1030 handles are
  // expected to come back as one full kReplyMore packet plus a kReplyDone packet holding the last
  // 10.
  constexpr int kCount = 1030;  // more than the 1020 handles of one packet
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(load(moduleImage("m" + std::to_string(i))), kReplyDone);
  }
  auto replies = send(kCmdGetModuleHandles);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].code, kReplyMore);
  EXPECT_EQ(replies[0].payload.size(), static_cast<size_t>(kMaxPayload));
  EXPECT_EQ(replies[1].code, kReplyDone);
  auto handles = list(kCmdGetModuleHandles);
  ASSERT_EQ(handles.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(std::is_sorted(handles.begin(), handles.end()));
}

TEST_F(ModuleRequests, KnobsForceRepliesAndUnknownCommands) {
  // The forced answer replaces the device-info reply with 'k'. Listing kCmdActivateWafs as unknown
  // leaves kCmdSetWafsLegacy answered normally, and code 201 is expected to be unknown anyway.
  config_.answers[kCmdGetDeviceInfo] = 'k';
  config_.unknownCommands = {kCmdActivateWafs};
  rebuild();
  handshake();
  EXPECT_EQ(status(kCmdGetDeviceInfo), 'k');
  EXPECT_EQ(status(kCmdActivateWafs, be32(1)), kReplyUnknownRequest);
  EXPECT_EQ(status(kCmdSetWafsLegacy, be32(1)), kReplyDone);
  EXPECT_EQ(status(201), kReplyUnknownRequest);
}

TEST_F(ModuleRequests, HandlesWrapAndSkipThoseTheSessionsDesktopMayHold) {
  handshake();
  device_->beginSession();
  // Starting the cursor at 65534, a and b take 65534 and 65535, and c wraps to 1 instead of 0.
  store_.setHandleCursor(65534);
  ASSERT_EQ(load(moduleImage("a")), kReplyDone);
  ASSERT_EQ(load(moduleImage("b")), kReplyDone);
  ASSERT_EQ(load(moduleImage("c")), kReplyDone);
  EXPECT_EQ(handleOf("a"), 65534);
  EXPECT_EQ(handleOf("b"), 65535);
  EXPECT_EQ(handleOf("c"), 1) << "the counter wraps instead of running out";

  // a's handle is free again, but the desktop of this session may still
  // hold it: the next load takes another one.
  ASSERT_EQ(status(kCmdDeleteModule, be16(65534)), kReplyDone);
  // Even with the cursor back at 65534, d skips 65534 (freed but handed out this session), 65535
  // (b) and 1 (c) and lands on 2.
  store_.setHandleCursor(65534);
  ASSERT_EQ(load(moduleImage("d")), kReplyDone);
  EXPECT_EQ(handleOf("d"), 2);

  // A new session may have it.
  device_->beginSession();
  store_.setHandleCursor(65534);
  ASSERT_EQ(load(moduleImage("e")), kReplyDone);
  EXPECT_EQ(handleOf("e"), 65534);
}

TEST_F(ModuleRequests, AStoreHoldingEveryHandleRefusesTheNextLoadAsFull) {
  {
    // Fills handles 1 through 65535 in one transaction, so the store has no free handle left.
    Store::Transaction t(store_);
    ModuleRecord r;
    r.version = "1.0";
    r.image = Bytes{1};
    for (uint32_t h = 1; h <= 0xFFFF; ++h) {
      r.handle = static_cast<uint16_t>(h);
      r.name = "m" + std::to_string(h);
      store_.insertModule(r);
    }
    t.commit();
  }
  handshake();
  device_->beginSession();
  EXPECT_EQ(load(moduleImage("one more")), kReplyFull);
  ASSERT_EQ(status(kCmdDeleteModule, be16(7)), kReplyDone);
  // Erasing module 7 frees its handle, but within the same session that handle still counts as
  // taken, so the load stays full until beginSession; after that, it gets 7.
  EXPECT_EQ(load(moduleImage("one more")), kReplyFull) << "7 may still be held this session";
  device_->beginSession();
  ASSERT_EQ(load(moduleImage("one more")), kReplyDone);
  EXPECT_EQ(handleOf("one more"), 7);
}

TEST_F(ModuleRequests, NamesOverTheFileFormatsLimitsAreRejected) {
  handshake();
  struct Case {
    const char* label;
    std::string name;
    std::string version;
    std::string reference;
    std::string sibling;
    uint8_t reply;
  };
  const std::string n127(127, 'n');
  // The limits the cases expect: names up to 127 bytes, versions up to 63 bytes, and a 200-byte
  // dependency reference or sibling name is rejected.
  const Case cases[] = {
      {"name of 127 bytes", n127, "1.0", "", "", kReplyDone},
      {"name of 128 bytes", std::string(128, 'o'), "1.0", "", "", kReplyRejected},
      {"name of 300 bytes", std::string(300, 'p'), "1.0", "", "", kReplyRejected},
      {"version of 63 bytes", "v63", std::string(63, '1'), "", "", kReplyDone},
      {"version of 64 bytes", "v64", std::string(64, '1'), "", "", kReplyRejected},
      {"reference of 200 bytes", "r200", "1.0", std::string(200, 'r'), "", kReplyRejected},
      {"sibling of 200 bytes", "s200", "1.0", "", std::string(200, 's'), kReplyRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    modhaul::testing::ModuleParams params;
    params.name = c.name;
    params.version = c.version;
    if (!c.reference.empty()) params.references.push_back({c.reference, "1.0"});
    if (!c.sibling.empty()) params.siblings = {c.name, c.sibling};
    EXPECT_EQ(load(modhaul::testing::buildModule(params)), c.reply);
  }
  // Only the 127-byte name and the 63-byte version load, so two modules remain, and the first
  // handle in the list belongs to n127.
  auto installed = list(kCmdGetModuleHandles);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(handleOf(n127), installed[0]);
}

}  // namespace
}  // namespace modhaul::handheld
