// The handheld's persistent store: one SQLite database per handheld (or an
// in-memory one). It holds what survives a restart: installed modules,
// pending changes, module groups, the event log, the persistent-store area,
// OTASL streams and the device settings (password digest and attempt count,
// clock offset, WAF mask, VM debug flag, the handle counter).
//
// Contract: every change made inside a Transaction becomes visible and
// durable together when commit() returns; a Transaction destroyed without
// commit() rolls everything back. Failures of the database raise StoreError;
// the request handler turns them into a device status.
#ifndef MODHAUL_HANDHELD_STORE_H_
#define MODHAUL_HANDHELD_STORE_H_

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handheld/store_file.h"

struct sqlite3;
struct sqlite3_stmt;

namespace modhaul::handheld {

using Bytes = std::vector<uint8_t>;
// A set of module and group handles (0 to 65535), one bit each: filling it
// with every handle of a large store costs no allocation.
using HandleSet = std::bitset<0x10000>;

class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& what, bool full) : std::runtime_error(what), full_(full) {}
  // True when the database ran out of space (or could only be opened
  // read-only because its disk is full).
  bool full() const { return full_; }

 private:
  bool full_;
};

// One installed module (or a module waiting as a pending replacement).
struct ModuleRecord {
  uint16_t handle = 0;
  std::string name;
  std::string version;
  uint32_t created = 0;  // header creation time, seconds since 1970
  uint32_t flags = 0;
  Bytes image;          // left empty when read without the image
  uint32_t imageSize = 0;  // the image's length, read with or without it
  Bytes siblings;       // sibling names, each ended by a NUL
  Bytes dependencies;   // dependency names, each ended by a NUL
};

// A change that waits for the next reset: erase `handle`, or replace the
// module named replacement.name with `replacement`.
struct PendingChange {
  int64_t id = 0;
  bool erase = false;
  uint16_t handle = 0;           // erase: the module to remove
  ModuleRecord replacement;      // replace: the new module (handle unassigned)
};

struct GroupRecord {
  uint16_t handle = 0;
  std::string name;
  Bytes image;
};

struct EventRecord {
  int64_t timeMs = 0;  // device time, milliseconds since 1970
  std::string text;
};

class Store {
 public:
  // Opens (creating when missing) the database at `path`; ":memory:" keeps
  // everything in memory. The file is guarded as StoreFileGuard says (not a
  // symbolic link, ours, private, locked against a second handheld). When
  // it cannot be opened for writing because its disk is full, it is opened
  // read-only (readOnly() tells; every change then fails as full). Raises
  // StoreError when the file cannot be opened, or is not a store of this
  // schema version (unreadable, another program's database, another
  // version): such a file is left as it was.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static constexpr int kSchemaVersion = 1;

  // Space the store's file system keeps beyond an admitted upload, so that
  // erasing (which writes a few pages before it frees any) always works.
  static constexpr int64_t kReserveBytes = 512 * 1024;

  bool readOnly() const { return readOnly_; }

  // Pages the write-ahead log of a file store may hold before a commit
  // folds it into the database file (16 MiB at 4 KiB pages).
  static constexpr int kCheckpointPages = 4096;

  // Folds the write-ahead log into the database file and has both reach the
  // disk, without waiting for anything (a passive checkpoint). For a
  // handheld with nothing to do. Nothing in memory or when read-only; a
  // failure is logged, not raised (the next checkpoint tries again).
  void checkpoint();

  // True when `bytes` more stored data still leave kReserveBytes free on the
  // store's file system, counting what the write-ahead log and its
  // checkpoint may take. When space is short it first folds the log into
  // the database file and truncates it. Always true in memory or when the
  // space cannot be told; false when read-only.
  bool hasRoomFor(int64_t bytes);

  // All changes between construction and commit() happen together. A
  // Transaction made while another is open joins it: its commit() keeps its
  // changes for the outer one to commit, its rollback undoes only its own.
  class Transaction {
   public:
    explicit Transaction(Store& store);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

   private:
    Store& store_;
    bool open_ = true;
  };

  // ---- Settings (integers and blobs under a key) ----
  std::optional<int64_t> integer(const std::string& key);
  int64_t integerOr(const std::string& key, int64_t fallback);
  void setInteger(const std::string& key, int64_t value);
  std::optional<Bytes> blob(const std::string& key);
  void setBlob(const std::string& key, const Bytes& value);
  void removeSetting(const std::string& key);

  // A free handle for a module or a group: the first at or after the
  // stored cursor (wrapping from 65535 to 1) that no module, group or
  // pending change holds and `avoid` does not name; the cursor then moves
  // past it, so a handle is reused only after all others were handed out.
  // 0 when every handle is taken.
  uint16_t nextHandle(const HandleSet& avoid = {});
  static constexpr int64_t kMaxHandle = 0xFFFF;  // handles are 1 to 65535; 0 names nothing
  // Moves the handle cursor (a knob for tests of the wrap).
  void setHandleCursor(uint16_t first);
  // Adds every module and group handle to `set`. Unordered, the handles
  // come from the name indexes, a fraction of the tables' size.
  void addHandles(HandleSet* set);

  // ---- Modules ----
  std::vector<uint16_t> moduleHandles();  // ascending
  // Without the image, its bytes are not even read from the store (a
  // listing asks for every module): only imageSize tells its length.
  std::optional<ModuleRecord> module(uint16_t handle, bool withImage = true);
  std::optional<uint16_t> moduleHandleByName(const std::string& name);
  void insertModule(const ModuleRecord& record);  // record.handle must be fresh
  void deleteModule(uint16_t handle);
  void deleteAllModules();
  int64_t moduleBytes();  // total image bytes installed (a running count)

  // ---- Pending changes ----
  std::vector<PendingChange> pendingChanges();  // in the order they were made
  // An erase replaces whatever was pending for its handle; a replacement
  // replaces an older replacement of the same name.
  void addPendingChange(const PendingChange& change);
  void clearPendingChanges();
  // Drops what waits for the module with `handle` or `name`, once that
  // module has been erased or replaced at once.
  void dropPendingChanges(uint16_t handle, const std::string& name);

  // ---- Groups ----
  std::vector<uint16_t> groupHandles();  // ascending
  std::optional<GroupRecord> group(uint16_t handle);
  std::optional<uint16_t> groupHandleByName(const std::string& name);
  void insertGroup(const GroupRecord& record);
  void deleteGroup(uint16_t handle);
  void deleteAllGroups();
  int64_t groupBytes();

  // ---- Event log (oldest first) ----
  int64_t eventCount();
  std::optional<EventRecord> event(int64_t index);
  std::optional<EventRecord> newestEvent();
  void appendEvent(const EventRecord& record, int64_t keepAtMost);
  void clearEvents();

  // ---- Persistent-store area: application records by name ----
  void putPersistentRecord(const std::string& name, const Bytes& data);
  int64_t persistentRecordCount();
  void clearPersistentRecords();

  // ---- OTASL streams ----
  void putStream(const std::string& name, const std::string& info, const Bytes& data);
  bool deleteStream(const std::string& name);
  int64_t streamCount();
  int64_t streamBytes();
  void clearStreams();

 private:
  class Statement;
  void execute(const char* sql);
  std::vector<uint16_t> handles(const char* sql);
  int64_t scalar(const char* sql);
  static void bindModule(Statement& st, int first, const ModuleRecord& r);
  static void readModule(Statement& st, int first, bool withImage, ModuleRecord* r);
  void createSchema();
  [[noreturn]] void fail(const char* what);
  enum class Access { kReadWrite, kReadOnly, kImmutable };
  void open(const std::string& path, Access access);
  // What the opened file holds, read before anything is written to it: the
  // schema version (0 for an empty file), or StoreError naming the path
  // for a file that is not a store of this handheld's version.
  int64_t inspect(const std::string& path);
  void openOnFullDisk(const std::string& path, const std::string& why);
  void close();
  // Whether `bytes` more of module data fit, `free` bytes being free beside the store.
  bool fitsOnDisk(int64_t bytes, int64_t free);

  void finalizeStatements();
  // The first handle at or after `from` (up to kMaxHandle) that no module,
  // group or pending change holds and `avoid` does not name; 0 when none.
  int64_t firstFreeHandle(int64_t from, const HandleSet& avoid);

  // Prepared statements not in use, by their SQL text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using StatementList = std::vector<sqlite3_stmt*>;

  // Declared before db_: the guard's descriptor must outlive the connection.
  StoreFileGuard guard_;
  std::string path_;
  bool readOnly_ = false;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, StatementList, TextHash, std::equal_to<>> statements_;
  int depth_ = 0;                      // open Transactions
  std::optional<int64_t> moduleBytes_;  // unknown until counted once
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_STORE_H_
