// Module requests driven packet by packet: load, list, info, dependencies,
// siblings, save, erase, pending changes and the knobs that touch them.
#include <gtest/gtest.h>

#include "handheld/handheld_fixture.h"

namespace modhaul::handheld {
namespace {

using ModuleRequests = HandheldTest;

TEST_F(ModuleRequests, OnlyTheHandshakeAndDisconnectWorkBeforeTheHandshake) {
  EXPECT_EQ(status(CmdGetModuleHandles), StatusUnknownRequest);
  EXPECT_EQ(status(CmdGetDeviceInfo), StatusUnknownRequest);
  EXPECT_EQ(status(CmdDisconnect), StatusOk);
  EXPECT_TRUE(send(CmdCancel).empty());
  handshake();
  EXPECT_EQ(status(CmdGetModuleHandles), StatusOk);
}

TEST_F(ModuleRequests, LoadListsTheModuleWithItsInformation) {
  handshake();
  Bytes image = moduleImage("app", {}, {}, 4000);  // more than one piece
  ASSERT_GT(image.size(), 2 * static_cast<size_t>(MaxPayload));
  EXPECT_EQ(load(image), StatusOk);

  auto handles = list(CmdGetModuleHandles);
  ASSERT_EQ(handles.size(), 1u);
  for (uint8_t code : {CmdGetModuleInfo, CmdGetSiblingModuleInfo}) {
    auto replies = send(code, be16(handles[0]));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].code, StatusOk);
    const Bytes& p = replies[0].payload;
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
  EXPECT_EQ(status(CmdGetModuleHandleByName, Bytes{'x'}), StatusInvalidHandle);
  EXPECT_EQ(status(CmdGetModuleInfo, be16(handles[0] + 1)), StatusInvalidHandle);
}

TEST_F(ModuleRequests, ResetLoadMakesTheDisconnectFinishTheSession) {
  struct Case {
    uint8_t loadCode;
    uint8_t disconnect;
  };
  for (Case c : {Case{CmdLoadStart, StatusFinish}, Case{CmdLoadStartNoReset, StatusOk}}) {
    handshake();
    EXPECT_EQ(load(moduleImage("app"), c.loadCode), StatusOk);
    EXPECT_EQ(status(CmdDisconnect), c.disconnect) << int{c.loadCode};
    EXPECT_EQ(handler_->finishRequested(), c.disconnect == StatusFinish);
  }
}

TEST_F(ModuleRequests, BadUploadsInstallNothing) {
  handshake();
  Bytes good = moduleImage("app");
  Bytes notModule = good;
  notModule[0] ^= 0xFF;
  EXPECT_EQ(load(notModule), StatusRejected);
  EXPECT_EQ(status(CmdLoadStart, be32(0)), StatusRejected);
  EXPECT_EQ(status(CmdLoadStart, be32(200000)), StatusRejected);
  EXPECT_EQ(status(CmdLoadStart, Bytes{1, 2}), StatusInvalidParameter);

  // Pieces beyond the announced size drop the staged image.
  ASSERT_EQ(status(CmdLoadStart, be32(static_cast<uint32_t>(good.size() - 4))), StatusOk);
  EXPECT_EQ(status(CmdPiece, good), StatusInvalidParameter);
  EXPECT_EQ(status(CmdPiece, Bytes{1}), StatusInvalidParameter);  // nothing staged any more

  // An oversized packet is refused and the transfer with it.
  ASSERT_EQ(status(CmdLoadStart, be32(4000)), StatusOk);
  EXPECT_EQ(status(CmdPiece, Bytes(3000, 0)), StatusInvalidParameter);
  EXPECT_TRUE(list(CmdGetModuleHandles).empty());
}

TEST_F(ModuleRequests, CancelDiscardsTheStagedModule) {
  handshake();
  Bytes image = moduleImage("app", {}, {}, 4000);
  ASSERT_EQ(status(CmdLoadStart, be32(static_cast<uint32_t>(image.size()))), StatusOk);
  EXPECT_EQ(status(CmdPiece, Bytes(image.begin(), image.begin() + MaxPayload)), StatusOk);
  EXPECT_TRUE(send(CmdCancel).empty());
  EXPECT_EQ(status(CmdPiece, Bytes{1}), StatusInvalidParameter);
  EXPECT_TRUE(list(CmdGetModuleHandles).empty());
  // Another request ends an unfinished upload the same way.
  ASSERT_EQ(status(CmdLoadStart, be32(static_cast<uint32_t>(image.size()))), StatusOk);
  EXPECT_EQ(status(CmdGetDeviceInfo), StatusOk);
  EXPECT_EQ(status(CmdPiece, Bytes{1}), StatusInvalidParameter);
  EXPECT_TRUE(list(CmdGetModuleHandles).empty());
}

TEST_F(ModuleRequests, ReplacingLoadRetiresTheOldHandleAndHandlesAreNotReused) {
  handshake();
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  uint16_t first = handleOf("app");
  ASSERT_EQ(load(moduleImage("app", {}, {}, 32)), StatusOk);
  uint16_t second = handleOf("app");
  EXPECT_NE(first, second);
  EXPECT_EQ(list(CmdGetModuleHandles), std::vector<uint16_t>{second});
  EXPECT_EQ(status(CmdGetModuleInfo, be16(first)), StatusInvalidHandle);

  ASSERT_EQ(status(CmdDeleteModule, be16(second)), StatusOk);
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  EXPECT_GT(handleOf("app"), second);
}

TEST_F(ModuleRequests, SiblingSetAndDependencies) {
  handshake();
  // "lib" is named by app's sibling table but never installed.
  ASSERT_EQ(load(moduleImage("app-1", {"app", "app-1"})), StatusOk);
  ASSERT_EQ(load(moduleImage("other")), StatusOk);
  ASSERT_EQ(load(moduleImage("app", {"app", "app-1", "lib"}, {"netlib", "gfx", "netlib"})),
            StatusOk);
  uint16_t app = handleOf("app");
  uint16_t app1 = handleOf("app-1");
  EXPECT_EQ(list(CmdGetModuleSiblingHandles, be16(app)), (std::vector<uint16_t>{app1, app}));
  EXPECT_EQ(list(CmdGetModuleSiblingHandles, be16(handleOf("other"))),
            std::vector<uint16_t>{handleOf("other")});
  EXPECT_EQ(status(CmdGetModuleSiblingHandles, be16(999)), StatusInvalidHandle);

  // The handle list names one module per application; its top-level
  // information gives the size of the whole set.
  EXPECT_EQ(list(CmdGetModuleHandles), (std::vector<uint16_t>{app1, handleOf("other")}));
  auto sizeBy = [&](uint8_t code, uint16_t handle) {
    auto replies = send(code, be16(handle));
    const Bytes& p = replies.at(0).payload;
    return readBE32(&p[p.size() - 8]);
  };
  size_t app1Size = moduleImage("app-1", {"app", "app-1"}).size();
  EXPECT_EQ(sizeBy(CmdGetSiblingModuleInfo, app1), app1Size);
  EXPECT_EQ(sizeBy(CmdGetModuleInfo, app1), app1Size + device_->module(app)->image.size());

  auto replies = send(CmdGetModuleDependencies, be16(app));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].code, StatusOk);
  std::string names(replies[0].payload.begin(), replies[0].payload.end());
  EXPECT_EQ(names, std::string("netlib\0gfx\0", 11));
}

TEST_F(ModuleRequests, SaveDownloadsTheImageInPieces) {
  handshake();
  Bytes image = moduleImage("app", {}, {}, 6000);
  ASSERT_EQ(load(image), StatusOk);
  Bytes opening;
  EXPECT_EQ(download(CmdSaveModule, be16(handleOf("app")), &opening), image);
  EXPECT_EQ(readBE32(opening.data()), image.size());
  EXPECT_EQ(status(CmdPiece), StatusInvalidParameter);  // the download is over
  EXPECT_EQ(status(CmdSaveModule, be16(77)), StatusInvalidHandle);
}

TEST_F(ModuleRequests, ControlPacketResendsThePieceAForcedReplyWithheld) {
  handshake();
  Bytes image = moduleImage("app", {}, {}, 6000);
  ASSERT_EQ(load(image), StatusOk);
  uint16_t handle = handleOf("app");
  config_.answers[CmdPiece] = 'k';
  rebuild();
  handshake();
  ASSERT_EQ(status(CmdSaveModule, be16(handle)), StatusOk);
  EXPECT_EQ(status(CmdPiece), 'k');
  auto again = send(CmdControl, {}, ControlRefuse);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].code, StatusMore);
  EXPECT_EQ(again[0].payload, Bytes(image.begin(), image.begin() + MaxPayload));
  // Outside a download the control packet gets no answer.
  EXPECT_TRUE(send(CmdCancel).empty());
  EXPECT_TRUE(send(CmdControl, {}, ControlRefuse).empty());
}

TEST_F(ModuleRequests, EraseFollowsUseAndPolicy) {
  config_.inUseModules = {"busy"};
  config_.requiredModules = {"core"};
  rebuild();
  handshake();
  for (const char* name : {"app", "busy", "core"}) ASSERT_EQ(load(moduleImage(name)), StatusOk);
  struct Case {
    const char* name;
    uint8_t code;
    uint8_t expected;
  };
  for (Case c : {Case{"core", CmdForceDeleteModule, StatusRequired},
                 Case{"busy", CmdDeleteModule, StatusInUse},
                 Case{"busy", CmdForceDeleteModule, StatusPending},
                 Case{"app", CmdDeleteModule, StatusOk}}) {
    EXPECT_EQ(status(c.code, be16(handleOf(c.name))), c.expected) << c.name;
  }
  EXPECT_EQ(status(CmdDeleteModule, be16(999)), StatusInvalidHandle);
  EXPECT_EQ(list(CmdGetModuleHandles).size(), 2u);  // busy waits for the reset
  EXPECT_EQ(status(CmdDisconnect), StatusFinish);
  device_->applyPendingChanges();
  EXPECT_EQ(list(CmdGetModuleHandles), std::vector<uint16_t>{handleOf("core")});
}

TEST_F(ModuleRequests, ReplacingAModuleInUseWaitsForTheReset) {
  config_.inUseModules = {"app"};
  rebuild();
  handshake();
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  uint16_t old = handleOf("app");
  EXPECT_EQ(load(moduleImage("app", {}, {}, 64)), StatusPending);
  EXPECT_EQ(handleOf("app"), old);
  EXPECT_EQ(status(CmdForcePendingUpdates, Bytes{0, 0}), StatusOk);
  EXPECT_NE(handleOf("app"), old);
  auto record = device_->module(handleOf("app"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->image, moduleImage("app", {}, {}, 64));

  // The newest wish wins: an erase after a waiting replacement erases, a
  // load after a waiting erase installs.
  EXPECT_EQ(load(moduleImage("app", {}, {}, 32)), StatusPending);
  EXPECT_EQ(status(CmdForceDeleteModule, be16(handleOf("app"))), StatusPending);
  device_->applyPendingChanges();
  EXPECT_TRUE(list(CmdGetModuleHandles).empty());
  ASSERT_EQ(load(moduleImage("app")), StatusOk);
  EXPECT_EQ(status(CmdDeleteAllModules), StatusPending);
  EXPECT_EQ(load(moduleImage("app", {}, {}, 32)), StatusPending);
  device_->applyPendingChanges();
  ASSERT_EQ(list(CmdGetModuleHandles).size(), 1u);
  EXPECT_EQ(device_->module(handleOf("app"))->image, moduleImage("app", {}, {}, 32));
}

TEST_F(ModuleRequests, WipeKeepsRequiredModulesAndDefersModulesInUse) {
  config_.inUseModules = {"busy"};
  config_.requiredModules = {"core"};
  rebuild();
  handshake();
  for (const char* name : {"app", "busy", "core"}) ASSERT_EQ(load(moduleImage(name)), StatusOk);
  EXPECT_EQ(status(CmdDeleteAllModules), StatusPending);
  EXPECT_EQ(list(CmdGetModuleHandles).size(), 2u);
  device_->applyPendingChanges();
  EXPECT_EQ(list(CmdGetModuleHandles), std::vector<uint16_t>{handleOf("core")});
}

TEST_F(ModuleRequests, PolicyAndCapacityRefuseLoads) {
  config_.excludedModules = {"game"};
  config_.flashCapacity = 3000;
  rebuild();
  handshake();
  EXPECT_EQ(load(moduleImage("game")), StatusExcluded);
  EXPECT_EQ(load(moduleImage("big", {}, {}, 4000)), StatusFull);
  EXPECT_EQ(load(moduleImage("small")), StatusOk);
  EXPECT_EQ(list(CmdGetModuleHandles).size(), 1u);
}

TEST_F(ModuleRequests, LongListsAreSplitIntoPackets) {
  handshake();
  constexpr int Count = 1030;  // more than the 1020 handles of one packet
  for (int i = 0; i < Count; ++i) {
    ASSERT_EQ(load(moduleImage("m" + std::to_string(i))), StatusOk);
  }
  auto replies = send(CmdGetModuleHandles);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].code, StatusMore);
  EXPECT_EQ(replies[0].payload.size(), static_cast<size_t>(MaxPayload));
  EXPECT_EQ(replies[1].code, StatusOk);
  auto handles = list(CmdGetModuleHandles);
  ASSERT_EQ(handles.size(), static_cast<size_t>(Count));
  EXPECT_TRUE(std::is_sorted(handles.begin(), handles.end()));
}

TEST_F(ModuleRequests, KnobsForceRepliesAndUnknownCommands) {
  config_.answers[CmdGetDeviceInfo] = 'k';
  config_.unknownCommands = {CmdActivateWafs};
  rebuild();
  handshake();
  EXPECT_EQ(status(CmdGetDeviceInfo), 'k');
  EXPECT_EQ(status(CmdActivateWafs, be32(1)), StatusUnknownRequest);
  EXPECT_EQ(status(CmdSetWafsLegacy, be32(1)), StatusOk);
  EXPECT_EQ(status(201), StatusUnknownRequest);
}

}  // namespace
}  // namespace modhaul::handheld
