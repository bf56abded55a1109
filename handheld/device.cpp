/*
 * Device keeps the handheld's state in a Store: modules, module groups, settings, streams,
 * persistent records, the event log and the password. Most changes run inside a Store::Transaction
 * that is committed only after all their steps. Modules that are in use are not replaced or erased
 * at once; a PendingChange is recorded instead, and applyPendingChanges carries it out later.
 * Handles come from the store's cursor and are marked in a per-session set that beginSession
 * starts afresh. The device clock is the host clock plus an offset kept in the settings.
 */
#include "handheld/device.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "files/module_file.h"
#include "handheld/group_image.h"
#include "handheld/log.h"
#include "base/password_answer.h"
#include "base/sha1.h"

namespace modhaul::handheld {

namespace {

// Settings keys.
constexpr const char* kClockOffsetKey = "clock_offset_ms";
constexpr const char* kWafMaskKey = "waf_mask";
constexpr const char* kVmDebugKey = "vm_debug";
constexpr const char* kOtaslStateKey = "otasl_state";
constexpr const char* kPasswordKey = "password_digest";
// Wrong password answers still allowed; when unset, config_.maxAttempts counts.
constexpr const char* kAttemptsKey = "attempts_left";

constexpr size_t kMaxEventMessage = 1900;  // keeps every entry inside one packet

// An event log entry as stored (the time is kept apart).
std::string eventRecordText(const std::string& source, const std::string& message) {
  // eventText splits this at its first space to get the source back; ("LOADER", "erased module
  // app") is stored as "LOADER erased module app".
  return source + " " + message.substr(0, kMaxEventMessage);
}

int64_t systemClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string textOf(TextView view) {
  // A view with null data, meaning no such entry, gives "", the same as an empty text.
  if (view.data == nullptr) return std::string();
  return std::string(view.data, static_cast<size_t>(view.length));
}

// Appends `name` and its NUL to a name list unless it is already there.
void addName(Bytes& list, const std::string& name) {
  size_t p = 0;
  while (p < list.size()) {
    const char* entry = reinterpret_cast<const char*>(list.data() + p);
    // strnlen is bounded by the rest of the list, so a last entry without a NUL ends at the list's
    // end.
    size_t n = strnlen(entry, list.size() - p);
    if (name.size() == n && std::memcmp(entry, name.data(), n) == 0) return;
    p += n + 1;
  }
  list.insert(list.end(), name.begin(), name.end());
  // Adding "a", then "b", then "a" leaves "a\0b\0".
  list.push_back(0);
}

std::vector<std::string> namesOf(const Bytes& list) {
  std::vector<std::string> names;
  size_t p = 0;
  while (p < list.size()) {
    const char* entry = reinterpret_cast<const char*>(list.data() + p);
    // The list "x\0y\0" gives {"x", "y"}.
    size_t n = strnlen(entry, list.size() - p);
    names.emplace_back(entry, n);
    p += n + 1;
  }
  return names;
}

// The module file format's limits: a desktop reads names into 128-byte
// fields (the format cuts them there) and the own version into a 64-byte
// one, each with its NUL.
constexpr size_t kMaxNameBytes = kMaxModuleNameLength - 1;
constexpr size_t kMaxVersionBytes = 63;

// Reads what the device records about a module from its image; false with
// *reason when the image is not a module the handheld accepts.
bool describeModule(Bytes image, ModuleRecord* record, std::string* reason) {
  const uint8_t* p = image.data();
  size_t n = image.size();
  if (!isValidModuleImage(p, n)) {
    *reason = "an invalid module image";
    return false;
  }
  std::string name = textOf(moduleNameAt(p, n, 0));
  // Index 0 is the module's own name; an empty name, or one holding a NUL, is refused.
  if (name.empty() || name.find('\0') != std::string::npos) {
    *reason = "a module image without a name";
    return false;
  }
  // Sets *reason and gives true when length is over limit; a version of 64 bytes fails against 63.
  auto tooLong = [&](const std::string& what, size_t length, size_t limit) {
    if (length <= limit) return false;
    *reason = "module image " + name.substr(0, kMaxNameBytes) + ": " + what + " over " +
              std::to_string(limit) + " bytes";
    return true;
  };
  if (tooLong("name", name.size(), kMaxNameBytes)) return false;
  record->name = name;
  record->version = textOf(moduleVersionAt(p, n, 0));
  if (tooLong("version", record->version.size(), kMaxVersionBytes)) return false;
  record->created = moduleCreationTime(p);
  record->flags = static_cast<uint32_t>(moduleFlags(p));
  record->siblings.clear();
  record->dependencies.clear();
  // Reads siblings until the lookup gives null data; empty names and the own name are skipped, and
  // addName drops duplicates.
  for (int32_t i = 0;; ++i) {
    TextView sibling = siblingNameAt(p, n, i);
    if (sibling.data == nullptr) break;
    std::string s = textOf(sibling);
    if (tooLong("sibling name", s.size(), kMaxNameBytes)) return false;
    if (!s.empty() && s != name) addName(record->siblings, s);
  }
  // Starts at 1 because index 0 is the module's own name.
  for (int32_t i = 1;; ++i) {
    TextView reference = moduleNameAt(p, n, i);
    if (reference.data == nullptr) break;
    std::string s = textOf(reference);
    if (tooLong("referenced module name", s.size(), kMaxNameBytes)) return false;
    if (!s.empty() && s != name) addName(record->dependencies, s);
  }
  // The image is kept only after every check passes; on false, record may already hold a name and
  // version.
  record->image = std::move(image);
  // Stored apart from the image so reads with withImage false, as in siblingSetSize, still get the
  // size.
  record->imageSize = static_cast<uint32_t>(record->image.size());
  return true;
}

}  // namespace

Device::Device(Store& store, const Config& config, std::function<int64_t()> hostClockMs)
    : store_(store), config_(config), hostClockMs_(std::move(hostClockMs)) {
  // An empty function falls back to the system clock.
  if (!hostClockMs_) hostClockMs_ = systemClockMs;
}

// setTime stores only an offset, so the device clock keeps running with the host's.
int64_t Device::nowMs() { return hostClockMs_() + clockOffsetMs(); }

int64_t Device::clockOffsetMs() { return store_.integerOr(kClockOffsetKey, 0); }

// ---- Modules ----

int64_t Device::usedSpace() {
  return store_.moduleBytes() + store_.groupBytes() + store_.streamBytes();
}

ReplyCode Device::checkSpace(int64_t size) {
  // The configured capacity covers modules, groups and streams together; with 256 KiB, 200 KiB
  // used and a 60 KiB upload, the reply is kReplyFull.
  if (usedSpace() + size > config_.flashCapacity) return kReplyFull;
  if (!store_.hasRoomFor(size)) {
    logf(1, "upload of %lld bytes refused: the store's disk keeps a reserve for erasing",
         static_cast<long long>(size));
    return kReplyFull;
  }
  return kReplyDone;
}

void Device::beginSession() {
  // Called at each connect: the set starts from what the store adds to it, and handles given out
  // later join it until the next call.
  sessionHandles_.reset();
  store_.addHandles(&sessionHandles_);
}

uint16_t Device::newHandle() {
  // nextHandle gives 0 when it has no handle; a handle given out is marked so it is not given
  // again in this session.
  uint16_t handle = store_.nextHandle(sessionHandles_);
  if (handle != 0) {
    sessionHandles_.set(handle);
    return handle;
  }
  size_t held = store_.moduleHandles().size() + store_.groupHandles().size();
  // With 65000 modules and groups held, the second message reports 535 free handles that were used
  // earlier in the session.
  if (held >= 0xFFFF) {
    throw StoreError("no handle left: the handheld holds 65535 modules and groups, the most it can",
                     true);
  }
  throw StoreError("no handle left: " + std::to_string(0xFFFF - held) +
                       " free handles were in use earlier in this session; they come free when "
                       "the desktop connects again",
                   true);
}

bool Device::moduleInUse(const std::string& name) const {
  return config_.inUseModules.count(name) != 0;
}

void Device::commitModule(ModuleRecord record, std::optional<uint16_t> old) {
  // The old module goes first and the new one gets a fresh handle, not the old one.
  if (old) store_.deleteModule(*old);
  record.handle = newHandle();
  store_.insertModule(record);
  // Each application gets its record in the persistent-store area.
  store_.putPersistentRecord(record.name, Bytes(16, 0));
}

ReplyCode Device::installModule(Bytes image, bool withReset) {
  ModuleRecord record;
  std::string reason;
  if (!describeModule(std::move(image), &record, &reason)) {
    logf(1, "rejected %s", reason.c_str());
    logEvent("LOADER", "rejected " + reason);
    return kReplyRejected;
  }
  // Refused before anything is written.
  if (config_.excludedModules.count(record.name)) {
    logEvent("LOADER", "module " + record.name + " excluded by IT policy");
    return kReplyExcluded;
  }
  auto existing = store_.moduleHandleByName(record.name);
  Store::Transaction t(store_);
  ReplyCode status = kReplyDone;
  std::string what = "loaded module " + record.name + " " + record.version;
  // Only an existing module that is in use waits; a new module installs at once even if its name
  // is in use.
  if (existing && moduleInUse(record.name)) {
    PendingChange change;
    change.handle = *existing;
    change.replacement = std::move(record);
    store_.addPendingChange(change);
    what += " (pending: module in use)";
    status = kReplyPending;
  } else {
    // What waited for the module it replaces would undo this load.
    if (existing) store_.dropPendingChanges(*existing, record.name);
    commitModule(std::move(record), existing);
    what += withReset ? "" : " (no reset)";
  }
  logEvent("LOADER", what);
  t.commit();
  return status;
}

std::vector<uint16_t> Device::moduleHandles() { return store_.moduleHandles(); }

std::vector<uint16_t> Device::topLevelHandles() {
  std::vector<uint16_t> all = store_.moduleHandles();
  std::vector<bool> covered(all.size(), false);
  std::vector<uint16_t> result;
  for (size_t i = 0; i < all.size(); ++i) {
    if (covered[i]) continue;
    result.push_back(all[i]);
    for (uint16_t sibling : siblingHandles(all[i])) {
      // lower_bound needs moduleHandles in ascending order; only siblings after i are marked, so
      // handles 3, 5, 7 with 3 and 7 siblings give {3, 5}.
      auto at = std::lower_bound(all.begin(), all.end(), sibling);
      if (at != all.end() && *at == sibling && at - all.begin() > static_cast<long>(i)) {
        covered[static_cast<size_t>(at - all.begin())] = true;
      }
    }
  }
  return result;
}

int64_t Device::siblingSetSize(uint16_t handle) {
  int64_t total = 0;
  // Sums imageSize over the set without loading images; siblings not on the device add nothing.
  for (uint16_t sibling : siblingHandles(handle)) {
    auto record = store_.module(sibling, false);
    if (record) total += record->imageSize;
  }
  return total;
}

std::optional<ModuleRecord> Device::module(uint16_t handle, bool withImage) {
  return store_.module(handle, withImage);
}

std::optional<uint16_t> Device::moduleHandle(const std::string& name) {
  return store_.moduleHandleByName(name);
}

std::vector<uint16_t> Device::siblingHandles(uint16_t handle) {
  auto record = store_.module(handle, false);
  if (!record) return {};
  // The handle itself comes first; siblings are resolved by name, missing ones skipped, and the
  // result sorted, so 7 with a sibling at 3 gives {3, 7}.
  std::vector<uint16_t> handles{handle};
  for (const std::string& name : namesOf(record->siblings)) {
    auto sibling = store_.moduleHandleByName(name);
    if (sibling && std::find(handles.begin(), handles.end(), *sibling) == handles.end()) {
      handles.push_back(*sibling);
    }
  }
  std::sort(handles.begin(), handles.end());
  return handles;
}

ReplyCode Device::eraseModule(uint16_t handle, bool force) {
  auto record = store_.module(handle, false);
  if (!record) return kReplyInvalidHandle;
  // Checked in this order: unknown handle, required by policy, then in use, where force turns a
  // refusal into a pending erase.
  if (config_.requiredModules.count(record->name)) return kReplyRequired;
  if (moduleInUse(record->name)) {
    if (!force) return kReplyInUse;
    Store::Transaction t(store_);
    PendingChange change;
    change.erase = true;
    change.handle = handle;
    store_.addPendingChange(change);
    logEvent("LOADER", "erase of module " + record->name + " pending: module in use");
    t.commit();
    return kReplyPending;
  }
  Store::Transaction t(store_);
  store_.deleteModule(handle);
  // A replacement that waited for it would bring it back at the reset.
  store_.dropPendingChanges(handle, record->name);
  logEvent("LOADER", "erased module " + record->name);
  t.commit();
  return kReplyDone;
}

ReplyCode Device::eraseAllModules() {
  ReplyCode status = kReplyDone;
  Store::Transaction t(store_);
  int erased = 0;
  for (uint16_t handle : store_.moduleHandles()) {
    auto record = store_.module(handle, false);
    // Required modules are skipped silently; in-use ones become pending and make the reply
    // kReplyPending, while the others are still erased in the same transaction.
    if (config_.requiredModules.count(record->name)) continue;
    if (moduleInUse(record->name)) {
      PendingChange change;
      change.erase = true;
      change.handle = handle;
      store_.addPendingChange(change);
      status = kReplyPending;
      continue;
    }
    store_.deleteModule(handle);
    store_.dropPendingChanges(handle, record->name);
    ++erased;
  }
  logEvent("LOADER", "erased " + std::to_string(erased) + " modules" +
                         (status == kReplyPending ? " (some pending: in use)" : ""));
  t.commit();
  return status;
}

bool Device::hasPendingChanges() { return !store_.pendingChanges().empty(); }

void Device::applyPendingChanges() {
  auto changes = store_.pendingChanges();
  if (changes.empty()) return;
  Store::Transaction t(store_);
  for (PendingChange& change : changes) {
    if (change.erase) {
      store_.deleteModule(change.handle);
    } else {
      // The module a replacement supersedes is looked up by name now, not through change.handle.
      const std::optional<uint16_t> old = store_.moduleHandleByName(change.replacement.name);
      commitModule(std::move(change.replacement), old);
    }
  }
  store_.clearPendingChanges();
  // The count includes both erases and replacements.
  logEvent("SYSTEM", "reset: applied " + std::to_string(changes.size()) + " pending changes");
  t.commit();
}

// ---- Module groups ----

ReplyCode Device::putGroup(Bytes image) {
  std::string name;
  if (!parseGroupImage(image.data(), image.size(), &name)) {
    logEvent("LOADER", "rejected an invalid module group image");
    return kReplyRejected;
  }
  Store::Transaction t(store_);
  // A group with the same name is replaced and gets a new handle.
  if (auto old = store_.groupHandleByName(name)) store_.deleteGroup(*old);
  uint16_t handle = newHandle();
  store_.insertGroup(GroupRecord{handle, name, std::move(image)});
  logEvent("LOADER", "stored module group " + name);
  t.commit();
  return kReplyDone;
}

std::vector<uint16_t> Device::groupHandles() { return store_.groupHandles(); }

std::optional<GroupRecord> Device::group(uint16_t handle) { return store_.group(handle); }

std::optional<uint16_t> Device::groupHandle(const std::string& name) {
  return store_.groupHandleByName(name);
}

ReplyCode Device::deleteGroup(uint16_t handle) {
  auto record = store_.group(handle);
  if (!record) return kReplyInvalidHandle;
  Store::Transaction t(store_);
  store_.deleteGroup(handle);
  logEvent("LOADER", "deleted module group " + record->name);
  t.commit();
  return kReplyDone;
}

// ---- Device settings ----

void Device::setTime(uint32_t secondsSince1970) {
  Store::Transaction t(store_);
  // The offset is the requested time in ms minus the host clock; setting 1000 s while the host
  // reads 400000 ms stores 600000.
  store_.setInteger(kClockOffsetKey, int64_t{secondsSince1970} * 1000 - hostClockMs_());
  logEvent("SYSTEM", "clock set");
  t.commit();
}

uint32_t Device::wafMask() {
  // When unset, every supported WAF is active.
  return static_cast<uint32_t>(store_.integerOr(kWafMaskKey, kSupportedWafs));
}

void Device::changeWafs(uint32_t mask, bool activate) {
  uint32_t now = wafMask();
  // Activation sets only supported bits, deactivation clears any given bits: from 0x3 with
  // supported 0x1F, activating 0x30 gives 0x13, while deactivating 0x30 leaves 0x3.
  now = activate ? (now | (mask & kSupportedWafs)) : (now & ~mask);
  Store::Transaction t(store_);
  store_.setInteger(kWafMaskKey, now);
  t.commit();
  char text[64];
  std::snprintf(text, sizeof text, "radio: active WAFs 0x%" PRIx32, now);
  logEvent("RADIO", text);
}

bool Device::vmDebug() { return store_.integerOr(kVmDebugKey, 0) != 0; }

void Device::setVmDebug(bool on) {
  // Every connect sets it: a read-only store must still take connects.
  if (vmDebug() == on) return;
  Store::Transaction t(store_);
  store_.setInteger(kVmDebugKey, on ? 1 : 0);
  t.commit();
}

uint32_t Device::otaslState() { return static_cast<uint32_t>(store_.integerOr(kOtaslStateKey, 0)); }

void Device::setOtaslState(uint32_t state) {
  Store::Transaction t(store_);
  store_.setInteger(kOtaslStateKey, state);
  t.commit();
}

// ---- Stores and streams ----

void Device::deletePersistentStore() {
  Store::Transaction t(store_);
  store_.clearPersistentRecords();
  logEvent("SYSTEM", "persistent store erased");
  t.commit();
}

ReplyCode Device::putStream(const std::string& name, const std::string& info, Bytes data) {
  Store::Transaction t(store_);
  store_.putStream(name, info, data);
  logEvent("OTASL", "stream " + name + " stored (" + std::to_string(data.size()) + " bytes)");
  t.commit();
  return kReplyDone;
}

ReplyCode Device::purgeStream(const std::string& name) {
  Store::Transaction t(store_);
  bool found = store_.deleteStream(name);
  t.commit();
  // The delete is committed either way; only a found stream is logged.
  if (!found) return kReplyInvalidHandle;
  logEvent("OTASL", "stream " + name + " purged");
  return kReplyDone;
}

// ---- Maintenance ----

void Device::eraseUserData() {
  // Opens no transaction of its own; factoryReset and checkPasswordAnswer run it inside theirs.
  store_.deleteAllModules();
  store_.clearPendingChanges();
  store_.deleteAllGroups();
  store_.clearPersistentRecords();
  store_.clearStreams();
  store_.removeSetting(kPasswordKey);
  store_.removeSetting(kAttemptsKey);
}

void Device::factoryReset() {
  Store::Transaction t(store_);
  eraseUserData();
  // Beyond user data, WAF, VM debug and OTASL settings go back to their defaults; the clock offset
  // stays.
  store_.removeSetting(kWafMaskKey);
  store_.removeSetting(kVmDebugKey);
  store_.removeSetting(kOtaslStateKey);
  logEvent("SYSTEM", "reset to factory settings");
  t.commit();
}

void Device::recoverFlash(uint32_t value) {
  logEvent("SYSTEM", "flash recovery requested for " + std::to_string(value) + " bytes");
}

void Device::logStackTraces() {
  logEvent("VM", "thread main: at vm.Idle.run");
  for (uint16_t handle : store_.moduleHandles()) {
    auto record = store_.module(handle, false);
    logEvent("VM", "thread " + record->name + ": at " + record->name + ".main");
  }
}

// ---- Event log ----

void Device::logEventUnlessNewest(const std::string& source, const std::string& message) {
  std::optional<EventRecord> newest;
  try {
    // A StoreError while reading counts as no newest event, so the event is logged.
    newest = store_.newestEvent();
  } catch (const StoreError&) {
  }
  // The comparison uses the stored form, cut message included, so repeats of one event collapse
  // into one entry.
  if (newest && newest->text == eventRecordText(source, message)) return;
  logEvent(source, message);
}

void Device::logEvent(const std::string& source, const std::string& message) {
  std::string text = eventRecordText(source, message);
  // The log records what happened; a full or read-only store must not turn
  // a request that worked (or a read) into a failure.
  try {
    Store::Transaction t(store_);
    store_.appendEvent(EventRecord{nowMs(), text}, kEventLogCapacity);
    t.commit();
  } catch (const StoreError& e) {
    logf(1, "event not logged (%s): %s", e.what(), text.c_str());
  }
}

int64_t Device::eventCount() { return store_.eventCount(); }

std::optional<std::string> Device::eventText(int64_t index) {
  auto record = store_.event(index);
  if (!record) return std::nullopt;
  // "<source> time: 0x<hex ms> <message>"
  size_t space = record->text.find(' ');
  std::string source = record->text.substr(0, space);
  std::string message = space == std::string::npos ? "" : record->text.substr(space + 1);
  char time[40];
  std::snprintf(time, sizeof time, " time: 0x%" PRIx64 " ",
                static_cast<uint64_t>(std::max<int64_t>(record->timeMs, 0)));
  return source + time + message;
}

void Device::clearEventLog() {
  Store::Transaction t(store_);
  store_.clearEvents();
  t.commit();
}

// ---- Password ----

bool Device::hasPassword() { return store_.blob(kPasswordKey).has_value(); }

void Device::setPasswordDigest(const std::array<uint8_t, kPasswordDigestSize>& digest) {
  Bytes bytes(digest.begin(), digest.end());
  // Setting the same digest again writes nothing and leaves the attempt count as it is.
  if (store_.blob(kPasswordKey) == bytes) return;
  Store::Transaction t(store_);
  store_.setBlob(kPasswordKey, bytes);
  store_.setInteger(kAttemptsKey, config_.maxAttempts);
  t.commit();
}

int32_t Device::attemptsLeft() {
  // Wrong answers the store could not record are taken off here: stored 3 with 1 unrecorded gives
  // 2, and the result never goes below 0.
  const int64_t left = store_.integerOr(kAttemptsKey, config_.maxAttempts) - unrecordedWrongAnswers_;
  return static_cast<int32_t>(left > 0 ? left : 0);
}

PasswordResult Device::checkPasswordAnswer(const uint8_t* nonce, const uint8_t* answer) {
  auto digest = store_.blob(kPasswordKey);
  // Without a password every answer is accepted.
  if (!digest) return PasswordResult::kAccepted;
  // Only wrong answers the store could not take bring the count to 0: the
  // last recorded one erases the password.
  if (attemptsLeft() == 0) return PasswordResult::kLocked;
  uint8_t stored[kPasswordDigestSize] = {};
  // A stored digest shorter than kPasswordDigestSize is padded with zeros, a longer one cut.
  std::memcpy(stored, digest->data(), std::min(digest->size(), kPasswordDigestSize));
  uint8_t expected[kPasswordDigestSize];
  passwordAnswer(nonce, stored, expected);
  // Compare every byte so the time taken says nothing about the answer.
  uint8_t difference = 0;
  for (size_t i = 0; i < kPasswordDigestSize; ++i) difference |= static_cast<uint8_t>(expected[i] ^ answer[i]);
  if (difference == 0) {
    unrecordedWrongAnswers_ = 0;
    // Written only when attempts were used. A store that cannot take it (a
    // full disk) must still let its owner in.
    if (attemptsLeft() != config_.maxAttempts) {
      try {
        Store::Transaction t(store_);
        store_.setInteger(kAttemptsKey, config_.maxAttempts);
        t.commit();
      } catch (const StoreError& e) {
        logf(0, "the restored password attempts were not recorded (%s)", e.what());
      }
    }
    return PasswordResult::kAccepted;
  }
  // With 3 left a wrong answer stores 2 and gives kWrong; with 1 left, left is 0 and user data is
  // erased.
  const int32_t left = attemptsLeft() - 1;
  try {
    Store::Transaction t(store_);
    if (left > 0) {
      store_.setInteger(kAttemptsKey, left);
      t.commit();
      // The stored count now includes the earlier unrecorded answers.
      unrecordedWrongAnswers_ = 0;
      logEvent("SECURITY", "wrong password, " + std::to_string(left) + " attempts left");
      return PasswordResult::kWrong;
    }
    eraseUserData();
    t.commit();
    unrecordedWrongAnswers_ = 0;
  } catch (const StoreError& e) {
    // Counted for this run instead: a store that cannot take the count (a
    // full disk, a read-only store) must not make the attempts unlimited.
    ++unrecordedWrongAnswers_;
    logf(0, "wrong password, %d attempts left; the store could not record it (%s)", static_cast<int>(left),
         e.what());
    // The next attemptsLeft is one lower; at 0 later answers get kLocked.
    return left > 0 ? PasswordResult::kWrong : PasswordResult::kLocked;
  }
  logEvent("SECURITY", "last password attempt failed: user data erased");
  return PasswordResult::kErased;
}

}  // namespace modhaul::handheld
