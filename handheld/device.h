// The device model: what the handheld holds and how it changes. Every
// operation that changes state commits its change to the store before it
// returns, so a reply sent afterwards never reports a change that a crash
// could lose. Operations answer with a reply code (base/protocol.h).
//
// Not thread-safe: the endpoint server serialises every call.
#ifndef MODHAUL_HANDHELD_DEVICE_H_
#define MODHAUL_HANDHELD_DEVICE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handheld/config.h"
#include "base/password_answer.h"
#include "base/protocol.h"
#include "handheld/store.h"

namespace modhaul::handheld {

constexpr int64_t kEventLogCapacity = 500;
constexpr uint32_t kSupportedWafs = 0x0000001F;  // the radios this handheld has

// kLocked: the attempts ran out in a store that could not take the change
// (a full disk), so nothing was erased; every challenge is refused until
// the handheld runs with a store that takes it.
enum class PasswordResult { kAccepted, kWrong, kErased, kLocked };

class Device {
 public:
  // `hostClockMs` gives the computer's time in milliseconds since 1970; the
  // device clock is that plus the stored offset.
  Device(Store& store, const Config& config, std::function<int64_t()> hostClockMs = nullptr);

  const Config& config() const { return config_; }
  Store& store() { return store_; }
  int64_t nowMs();

  // ---- Modules ----
  // Space check before an upload of `size` bytes starts: 'j' when modules,
  // groups and streams would no longer fit the flash capacity, or when the
  // store's disk would keep less than the reserve that erasing needs.
  ReplyCode checkSpace(int64_t size);
  // A desktop session begins (a channel opens): every handle in use now, or
  // handed out until the next session, stays out of reuse meanwhile, since
  // the desktop may still hold it.
  void beginSession();
  // Installs a received module image: 'h' when it is not a valid module
  // (or has no name), 'r' when IT policy excludes it, 'u' when it replaces a
  // module in use (the replacement waits for the next reset), 'd' when
  // installed. A module of the same name is replaced and its handle retired.
  // 'j' when the store already holds 65535 modules and groups.
  ReplyCode installModule(Bytes image, bool withReset);
  // Every installed module, ascending.
  std::vector<uint16_t> moduleHandles();
  // One module per application, ascending: each module that the sibling
  // set of no earlier listed module includes (the first installed module
  // of a set stands for the set).
  std::vector<uint16_t> topLevelHandles();
  std::optional<ModuleRecord> module(uint16_t handle, bool withImage = true);
  // Bytes of all the modules of the handle's sibling set.
  int64_t siblingSetSize(uint16_t handle);
  // The module's sibling set: itself and every installed module its sibling
  // table names, in ascending handle order. Empty when the handle is unknown.
  std::vector<uint16_t> siblingHandles(uint16_t handle);
  std::optional<uint16_t> moduleHandle(const std::string& name);
  // 'i' unknown, 's' required by IT policy, 'k' in use and not forced,
  // 'u' in use and forced (erased at the next reset), 'd' erased.
  ReplyCode eraseModule(uint16_t handle, bool force);
  // Erases every module that IT policy does not require; modules in use
  // are erased at the next reset ('u'), else 'd'.
  ReplyCode eraseAllModules();
  bool moduleInUse(const std::string& name) const;

  // Pending changes wait for a reset: a session finish, request 149 or a
  // factory reset applies them.
  bool hasPendingChanges();
  void applyPendingChanges();

  // ---- Module groups ----
  // 'h' when the image is not a well-formed group, else stores it under its
  // name (replacing a group of that name) and answers 'd'.
  ReplyCode putGroup(Bytes image);
  std::vector<uint16_t> groupHandles();
  std::optional<GroupRecord> group(uint16_t handle);
  std::optional<uint16_t> groupHandle(const std::string& name);
  ReplyCode deleteGroup(uint16_t handle);

  // ---- Device settings ----
  void setTime(uint32_t secondsSince1970);
  int64_t clockOffsetMs();
  uint32_t wafMask();
  void changeWafs(uint32_t mask, bool activate);
  bool vmDebug();
  void setVmDebug(bool on);
  uint32_t otaslState();
  void setOtaslState(uint32_t state);

  // ---- Stores and streams ----
  void deletePersistentStore();
  ReplyCode putStream(const std::string& name, const std::string& info, Bytes data);
  ReplyCode purgeStream(const std::string& name);

  // ---- Maintenance ----
  void factoryReset();
  void recoverFlash(uint32_t value);
  void logStackTraces();

  // ---- Event log ----
  // Appends an entry; inside an operation's Store::Transaction the entry
  // commits together with the change it records.
  void logEvent(const std::string& source, const std::string& message);
  // The same, unless the newest entry already says just this: a desktop
  // that connects again and again with nothing in between (a program that
  // polls the log) must not push the real entries out of it.
  void logEventUnlessNewest(const std::string& source, const std::string& message);
  int64_t eventCount();
  // The entry as the desktop reads it: "<source> time: 0x<hex ms> <message>".
  std::optional<std::string> eventText(int64_t index);
  void clearEventLog();

  // ---- Password ----
  bool hasPassword();
  // Sets the password digest; a new digest restores every attempt.
  void setPasswordDigest(const std::array<uint8_t, kPasswordDigestSize>& digest);
  // Counts the wrong answers the store could not record, too.
  int32_t attemptsLeft();
  // Checks answer = SHA-1(nonce || digest). A wrong answer costs an attempt;
  // the last one erases all user data and the password. Where the store
  // cannot take the change, the count is kept for this run instead:
  // reconnecting must not buy more attempts than the handheld allows.
  PasswordResult checkPasswordAnswer(const uint8_t* nonce, const uint8_t* answer);

 private:
  void eraseUserData();
  int64_t usedSpace();
  // Stores `record` under a new handle, erasing the module `old` names first.
  void commitModule(ModuleRecord record, std::optional<uint16_t> old);
  // A free handle that the session's desktop cannot still hold; raises a
  // full StoreError naming the cause when there is none.
  uint16_t newHandle();

  Store& store_;
  Config config_;
  int32_t unrecordedWrongAnswers_ = 0;  // this run's, where the store took none
  std::function<int64_t()> hostClockMs_;
  HandleSet sessionHandles_;  // handles the desktop may hold
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_DEVICE_H_
