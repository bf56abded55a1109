#include "handheld/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>

#include "handheld/log.h"
#include "handheld/log_batching_vfs.h"

namespace modhaul::handheld {

// A prepared statement with positional binding (1-based) that raises
// StoreError on every failure. Statements stay prepared in the store's cache
// between uses: one is taken from the cache (or prepared) here and handed
// back, reset and unbound, when the Statement goes. While one is in use, the
// same text gets a statement of its own.
class Store::Statement {
 public:
  Statement(Store& store, const char* sql) : store_(store) {
    auto found = store.statements_.find(std::string_view(sql));
    if (found == store.statements_.end()) found = store.statements_.emplace(sql, StatementList{}).first;
    idle_ = &found->second;  // elements of an unordered_map never move
    if (!idle_->empty()) {
      stmt_ = idle_->back();
      idle_->pop_back();
    } else if (sqlite3_prepare_v2(store.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      store.fail(sql);
    }
  }
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    idle_->push_back(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, const Bytes& bytes) {
    // A zero-length blob is still a blob, not NULL.
    static const uint8_t empty = 0;
    check(sqlite3_bind_blob(stmt_, index, bytes.empty() ? &empty : bytes.data(),
                            static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // As bind, without SQLite's own copy: `bytes` must stay as they are until
  // the statement has run (its end clears the bindings). For module images.
  Statement& bindBorrowed(int index, const Bytes& bytes) {
    if (bytes.empty()) return bind(index, bytes);
    check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC));
    return *this;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    store_.fail("step");
  }
  void run() {
    while (step()) {
    }
  }

  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  Bytes blob(int column) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? Bytes(p, p + n) : Bytes();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) store_.fail("bind");
  }

  Store& store_;
  StatementList* idle_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace {

constexpr const char* kSchemaSql = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value);
CREATE TABLE modules (
  handle INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, version TEXT NOT NULL,
  created INTEGER NOT NULL, flags INTEGER NOT NULL, image BLOB NOT NULL,
  siblings BLOB NOT NULL, dependencies BLOB NOT NULL);
CREATE TABLE pending (
  id INTEGER PRIMARY KEY AUTOINCREMENT, erase INTEGER NOT NULL, handle INTEGER NOT NULL,
  name TEXT, version TEXT, created INTEGER, flags INTEGER, image BLOB,
  siblings BLOB, dependencies BLOB);
CREATE TABLE groups (handle INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, image BLOB NOT NULL);
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL,
                     text TEXT NOT NULL);
CREATE TABLE persistent (name TEXT PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE streams (name TEXT PRIMARY KEY, info TEXT NOT NULL, data BLOB NOT NULL);
)sql";

constexpr const char* kModuleColumns =
    "handle, name, version, created, flags, image, siblings, dependencies";

}  // namespace

Store::Store(const std::string& path) : path_(path) {
  const bool onDisk = path != ":memory:";
  if (onDisk) {
    std::string error;
    if (!guard_.acquire(path, &error)) throw StoreError(error, false);
  }
  try {
    open(path, onDisk && !guard_.writable() ? Access::kReadOnly : Access::kReadWrite);
  } catch (const StoreError& e) {
    // A full disk must not lock the user out of the modules: read them.
    if (!onDisk || readOnly_ || freeBytesBeside(path) >= kReserveBytes) throw;
    openOnFullDisk(path, e.what());
  }
}

void Store::openOnFullDisk(const std::string& path, const std::string& why) {
  try {
    open(path, Access::kReadOnly);
  } catch (const StoreError&) {
    // Reading a log-mode database needs its shared-memory file, which a
    // full disk may not take. Without a log holding changes the database
    // file alone is the whole store: read it as it is (the lock keeps
    // every other handheld away).
    struct stat st {};
    if (stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
      throw StoreError("store " + path + " cannot be opened: its disk is full and its log holds " +
                           "changes not yet in the database file; free some space there (" + why +
                           ")",
                       true);
    }
    open(path, Access::kImmutable);
  }
  logf(0, "store %s opened read-only, its disk is full (%s): free space there and restart",
       path.c_str(), why.c_str());
}

namespace {

// A file: URI for a path, every byte outside [A-Za-z0-9/._-] escaped.
std::string fileUri(const std::string& path, const char* query) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri + "?" + query;
}

}  // namespace

void Store::open(const std::string& path, Access access) {
  const bool readOnly = access != Access::kReadWrite;
  readOnly_ = readOnly;
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  std::string name = path;
  if (access == Access::kImmutable) {
    flags |= SQLITE_OPEN_URI;
    name = fileUri(path, "immutable=1");
  }
  // A store file that is written keeps a write-ahead log, whose frames go
  // out a transaction at a time.
  const bool keepsLog = path != ":memory:" && !readOnly;
  const char* vfs = keepsLog ? logBatchingVfs() : nullptr;
  if (keepsLog) guard_.keepIndexFile();  // before SQLite opens it: closing it drops none of its locks
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, vfs);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    close();
    throw StoreError("cannot open store " + path + ": " + message, rc == SQLITE_FULL);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    // The guard's lock already keeps every other process away from the
    // store: holding SQLite's own locks for good spares the file locks that
    // every transaction would otherwise take and drop (eight fcntl calls
    // for one module lookup), and keeps the log's index in memory instead
    // of a shared-memory file. Set before the file is first read, so that
    // SQLite never uses that file. (SQLite cannot read a log this way on a
    // read-only connection: those use the shared-memory file, which
    // keepIndexFile() has made.)
    if (keepsLog) execute("PRAGMA locking_mode=EXCLUSIVE");
    const int64_t version = inspect(path);
    std::string error;
    if (path != ":memory:" && !guard_.makePrivate(&error)) throw StoreError(error, false);
    // Each commit is in the write-ahead log, handed to the system, before
    // the reply that reports it: a killed process loses nothing acknowledged.
    // The log reaches the disk at checkpoints, so a power loss may cost the
    // commits since the last one, never the database's consistency. A
    // checkpoint comes when the log holds kCheckpointPages, and when the
    // handheld is idle (checkpoint()), so that a load does not wait for one.
    if (keepsLog) {
      execute("PRAGMA journal_mode=WAL");
      execute(("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages)).c_str());
    }
    execute("PRAGMA synchronous=NORMAL");
    // Erasing must work on a full disk. Full secure delete (the Debian
    // default) writes every freed page, so erasing a module would need as
    // much free space as the module; the fast form still clears what
    // erasing rewrites anyway (the password digest among it) but leaves the
    // freed image pages to be reused.
    execute("PRAGMA secure_delete=FAST");
    if (path != ":memory:" && !guard_.recheck(&error)) throw StoreError(error, false);
    if (version == 0) {
      if (readOnly) throw StoreError("store " + path + " is empty and cannot be written", true);
      createSchema();
    }
  } catch (...) {
    // A constructor that throws gets no destructor: close the handle here.
    close();
    throw;
  }
}

int64_t Store::inspect(const std::string& path) {
  // A refused file is left as it was: its log (when it keeps one) is not
  // folded into it as the connection closes, and the side files made while
  // reading it go.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const auto refuse = [&](const std::string& why, bool full) {
    close();
    if (path != ":memory:") guard_.removeNewSideFiles();
    throw StoreError("store " + path + " " + why, full);
  };
  int64_t version = 0;
  bool hasTables = false;
  try {
    {
      Statement st(*this, "PRAGMA user_version");
      if (st.step()) version = st.integer(0);
    }
    Statement st(*this, "SELECT count(*) FROM sqlite_master");
    hasTables = st.step() && st.integer(0) > 0;
  } catch (const StoreError& e) {
    refuse(std::string("cannot be read as a store: ") + sqlite3_errmsg(db_), e.full());
  }
  // A store is made with its schema and version in one transaction: tables
  // without a version are another program's.
  if (version == 0 && hasTables) {
    refuse("is a database of another program (it has tables but no modhaul-handheld schema version): refused",
           false);
  }
  if (version != 0 && version != kSchemaVersion) {
    refuse("has schema version " + std::to_string(version) + ", this handheld knows version " +
               std::to_string(kSchemaVersion),
           false);
  }
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return version;
}

void Store::close() {
  finalizeStatements();
  sqlite3_close(db_);
  db_ = nullptr;
}

Store::~Store() { close(); }

void Store::finalizeStatements() {
  for (auto& [sql, idle] : statements_) {
    for (sqlite3_stmt* stmt : idle) sqlite3_finalize(stmt);
  }
  statements_.clear();
}

void Store::createSchema() {
  Transaction t(*this);
  execute(kSchemaSql);
  execute(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  t.commit();
}

void Store::execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    bool full = readOnly_ || sqlite3_errcode(db_) == SQLITE_FULL;
    throw StoreError(std::string("store: ") + message, full);
  }
}

void Store::fail(const char* what) {
  int code = sqlite3_errcode(db_);
  throw StoreError(std::string("store: ") + what + ": " + sqlite3_errmsg(db_),
                   readOnly_ || code == SQLITE_FULL);
}

// The outermost transaction is the database's; one inside it is a savepoint
// that becomes part of it.
Store::Transaction::Transaction(Store& store) : store_(store) {
  Statement(store_, store_.depth_ == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT nested").run();
  ++store_.depth_;
}

Store::Transaction::~Transaction() {
  if (!open_) return;
  --store_.depth_;
  if (store_.depth_ == 0) {
    sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(store_.db_, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
  }
  // The running count may hold changes that are now undone.
  store_.moduleBytes_.reset();
}

void Store::Transaction::commit() {
  Statement(store_, store_.depth_ == 1 ? "COMMIT" : "RELEASE nested").run();
  open_ = false;
  --store_.depth_;
}

// ---- Settings ----

std::optional<int64_t> Store::integer(const std::string& key) {
  Statement st(*this, "SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  if (!st.step() || st.isNull(0)) return std::nullopt;
  return st.integer(0);
}

int64_t Store::integerOr(const std::string& key, int64_t fallback) {
  return integer(key).value_or(fallback);
}

void Store::setInteger(const std::string& key, int64_t value) {
  Statement(*this, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)")
      .bind(1, key)
      .bind(2, value)
      .run();
}

std::optional<Bytes> Store::blob(const std::string& key) {
  Statement st(*this, "SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  if (!st.step() || st.isNull(0)) return std::nullopt;
  return st.blob(0);
}

void Store::setBlob(const std::string& key, const Bytes& value) {
  Statement(*this, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)")
      .bind(1, key)
      .bind(2, value)
      .run();
}

void Store::removeSetting(const std::string& key) {
  Statement(*this, "DELETE FROM settings WHERE key = ?").bind(1, key).run();
}

// ---- Modules ----

// Module columns in the order name, version, created, flags, image,
// siblings, dependencies, from column `first` on.
void Store::bindModule(Statement& st, int first, const ModuleRecord& r) {
  st.bind(first, r.name)
      .bind(first + 1, r.version)
      .bind(first + 2, int64_t{r.created})
      .bind(first + 3, int64_t{r.flags})
      .bindBorrowed(first + 4, r.image)
      .bind(first + 5, r.siblings)
      .bind(first + 6, r.dependencies);
}

// Reads columns `first` and on, bound as by bindModule (0-based here).
void Store::readModule(Statement& st, int first, bool withImage, ModuleRecord* r) {
  r->name = st.text(first);
  r->version = st.text(first + 1);
  r->created = static_cast<uint32_t>(st.integer(first + 2));
  r->flags = static_cast<uint32_t>(st.integer(first + 3));
  if (withImage) {
    r->image = st.blob(first + 4);
    r->imageSize = static_cast<uint32_t>(r->image.size());
  }
  r->siblings = st.blob(first + 5);
  r->dependencies = st.blob(first + 6);
}

int64_t Store::scalar(const char* sql) {
  Statement st(*this, sql);
  return st.step() ? st.integer(0) : 0;
}

std::vector<uint16_t> Store::handles(const char* sql) {
  Statement st(*this, sql);
  std::vector<uint16_t> result;
  while (st.step()) result.push_back(static_cast<uint16_t>(st.integer(0)));
  return result;
}

std::vector<uint16_t> Store::moduleHandles() {
  return handles("SELECT handle FROM modules ORDER BY handle");
}

std::optional<ModuleRecord> Store::module(uint16_t handle, bool withImage) {
  static const std::string sql =
      std::string("SELECT ") + kModuleColumns + " FROM modules WHERE handle = ?";
  // The same columns in the same places, with NULL for the image: a column
  // that is selected is read whole, from every page it fills, whether or not
  // it is then looked at. LENGTH() of a blob reads only its header.
  static const std::string sqlWithoutImage = [] {
    std::string columns = kModuleColumns;
    columns.replace(columns.find(", image,"), 8, ", NULL,");
    return "SELECT " + columns + ", LENGTH(image) FROM modules WHERE handle = ?";
  }();
  Statement st(*this, withImage ? sql.c_str() : sqlWithoutImage.c_str());
  st.bind(1, int64_t{handle});
  if (!st.step()) return std::nullopt;
  ModuleRecord r;
  r.handle = static_cast<uint16_t>(st.integer(0));
  readModule(st, 1, withImage, &r);
  if (!withImage) r.imageSize = static_cast<uint32_t>(st.integer(8));
  return r;
}

std::optional<uint16_t> Store::moduleHandleByName(const std::string& name) {
  Statement st(*this, "SELECT handle FROM modules WHERE name = ?");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return static_cast<uint16_t>(st.integer(0));
}

void Store::insertModule(const ModuleRecord& r) {
  static const std::string sql =
      std::string("INSERT INTO modules (") + kModuleColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  Statement st(*this, sql.c_str());
  st.bind(1, int64_t{r.handle});
  bindModule(st, 2, r);
  st.run();
  if (moduleBytes_) *moduleBytes_ += static_cast<int64_t>(r.image.size());
}

void Store::deleteModule(uint16_t handle) {
  // The running count needs the image's length. LENGTH of a blob column is
  // read from the row's header; a RETURNING clause would load the whole
  // image first.
  int64_t freed = 0;
  if (moduleBytes_) {
    Statement st(*this, "SELECT LENGTH(image) FROM modules WHERE handle = ?");
    st.bind(1, int64_t{handle});
    if (st.step()) freed = st.integer(0);
  }
  Statement(*this, "DELETE FROM modules WHERE handle = ?").bind(1, int64_t{handle}).run();
  if (moduleBytes_) *moduleBytes_ -= freed;
}

void Store::deleteAllModules() {
  execute("DELETE FROM modules");
  moduleBytes_ = 0;
}

// One scan when the count is not known (first use, after a rollback), then
// kept by every change of the modules table.
int64_t Store::moduleBytes() {
  if (!moduleBytes_) moduleBytes_ = scalar("SELECT COALESCE(SUM(LENGTH(image)), 0) FROM modules");
  return *moduleBytes_;
}

// ---- Pending changes ----

std::vector<PendingChange> Store::pendingChanges() {
  Statement st(*this,
               "SELECT id, erase, handle, name, version, created, flags, image, siblings, "
               "dependencies FROM pending ORDER BY id");
  std::vector<PendingChange> changes;
  while (st.step()) {
    PendingChange c;
    c.id = st.integer(0);
    c.erase = st.integer(1) != 0;
    c.handle = static_cast<uint16_t>(st.integer(2));
    if (!c.erase) readModule(st, 3, true, &c.replacement);
    changes.push_back(std::move(c));
  }
  return changes;
}

void Store::addPendingChange(const PendingChange& c) {
  if (c.erase) {
    // The erase is the newest wish for this module: a replacement waiting
    // for it is dropped, and one pending erase is enough.
    Statement(*this, "DELETE FROM pending WHERE handle = ?").bind(1, int64_t{c.handle}).run();
    Statement(*this, "INSERT INTO pending (erase, handle) VALUES (1, ?)")
        .bind(1, int64_t{c.handle})
        .run();
    return;
  }
  const ModuleRecord& r = c.replacement;
  // A newer replacement of the same module supersedes an older one.
  Statement(*this, "DELETE FROM pending WHERE erase = 0 AND name = ?").bind(1, r.name).run();
  Statement st(*this,
               "INSERT INTO pending (erase, handle, name, version, created, flags, image, "
               "siblings, dependencies) VALUES (0, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, int64_t{c.handle});
  bindModule(st, 2, r);
  st.run();
}

void Store::clearPendingChanges() { execute("DELETE FROM pending"); }

void Store::dropPendingChanges(uint16_t handle, const std::string& name) {
  Statement(*this, "DELETE FROM pending WHERE handle = ? OR name = ?").bind(1, int64_t{handle}).bind(2, name).run();
}

// ---- Groups ----

std::vector<uint16_t> Store::groupHandles() {
  return handles("SELECT handle FROM groups ORDER BY handle");
}

std::optional<GroupRecord> Store::group(uint16_t handle) {
  Statement st(*this, "SELECT handle, name, image FROM groups WHERE handle = ?");
  st.bind(1, int64_t{handle});
  if (!st.step()) return std::nullopt;
  return GroupRecord{static_cast<uint16_t>(st.integer(0)), st.text(1), st.blob(2)};
}

std::optional<uint16_t> Store::groupHandleByName(const std::string& name) {
  Statement st(*this, "SELECT handle FROM groups WHERE name = ?");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return static_cast<uint16_t>(st.integer(0));
}

void Store::insertGroup(const GroupRecord& r) {
  Statement(*this, "INSERT INTO groups (handle, name, image) VALUES (?, ?, ?)")
      .bind(1, int64_t{r.handle})
      .bind(2, r.name)
      .bind(3, r.image)
      .run();
}

void Store::deleteGroup(uint16_t handle) {
  Statement(*this, "DELETE FROM groups WHERE handle = ?").bind(1, int64_t{handle}).run();
}

void Store::deleteAllGroups() { execute("DELETE FROM groups"); }

int64_t Store::groupBytes() {
  return scalar("SELECT COALESCE(SUM(LENGTH(image)), 0) FROM groups");
}

// ---- Event log ----

int64_t Store::eventCount() {
  return scalar("SELECT COUNT(*) FROM events");
}

std::optional<EventRecord> Store::event(int64_t index) {
  Statement st(*this, "SELECT time_ms, text FROM events ORDER BY id LIMIT 1 OFFSET ?");
  st.bind(1, index);
  if (index < 0 || !st.step()) return std::nullopt;
  return EventRecord{st.integer(0), st.text(1)};
}

std::optional<EventRecord> Store::newestEvent() {
  Statement st(*this, "SELECT time_ms, text FROM events ORDER BY id DESC LIMIT 1");
  if (!st.step()) return std::nullopt;
  return EventRecord{st.integer(0), st.text(1)};
}

void Store::appendEvent(const EventRecord& r, int64_t keepAtMost) {
  Statement(*this, "INSERT INTO events (time_ms, text) VALUES (?, ?)")
      .bind(1, r.timeMs)
      .bind(2, r.text)
      .run();
  // The log is a ring: the oldest entries make room for new ones. Ids count
  // up by one per entry (AUTOINCREMENT; a rolled-back entry takes its number
  // back) and only the oldest or all entries are ever deleted, so the newest
  // keepAtMost entries are those with an id above newest - keepAtMost.
  Statement(*this, "DELETE FROM events WHERE id <= ?")
      .bind(1, sqlite3_last_insert_rowid(db_) - keepAtMost)
      .run();
}

void Store::clearEvents() { execute("DELETE FROM events"); }

// ---- Persistent-store area ----

void Store::putPersistentRecord(const std::string& name, const Bytes& data) {
  Statement(*this, "INSERT OR REPLACE INTO persistent (name, data) VALUES (?, ?)")
      .bind(1, name)
      .bind(2, data)
      .run();
}

int64_t Store::persistentRecordCount() {
  return scalar("SELECT COUNT(*) FROM persistent");
}

void Store::clearPersistentRecords() { execute("DELETE FROM persistent"); }

// ---- OTASL streams ----

void Store::putStream(const std::string& name, const std::string& info, const Bytes& data) {
  Statement(*this, "INSERT OR REPLACE INTO streams (name, info, data) VALUES (?, ?, ?)")
      .bind(1, name)
      .bind(2, info)
      .bind(3, data)
      .run();
}

bool Store::deleteStream(const std::string& name) {
  Statement(*this, "DELETE FROM streams WHERE name = ?").bind(1, name).run();
  return sqlite3_changes(db_) > 0;
}

int64_t Store::streamCount() {
  return scalar("SELECT COUNT(*) FROM streams");
}

int64_t Store::streamBytes() {
  return scalar("SELECT COALESCE(SUM(LENGTH(data)), 0) FROM streams");
}

void Store::clearStreams() { execute("DELETE FROM streams"); }

// ---- Handles ----

uint16_t Store::nextHandle(const HandleSet& avoid) {
  // Stores written before handles were reused count on past 65535.
  int64_t cursor = integerOr("next_handle", 1);
  if (cursor < 1 || cursor > kMaxHandle) cursor = 1;
  int64_t h = firstFreeHandle(cursor, avoid);
  if (h == 0 && cursor > 1) h = firstFreeHandle(1, avoid);  // wrap around
  if (h == 0) return 0;
  setInteger("next_handle", h + 1);
  return static_cast<uint16_t>(h);
}

int64_t Store::firstFreeHandle(int64_t from, const HandleSet& avoid) {
  // Walks the taken handles at or after `from` in order (each table's key
  // index, merged) and stops at the first gap, so a store of any size costs
  // only the run of taken handles from `from` on, not a scan of them all.
  Statement st(*this,
               "SELECT handle FROM modules WHERE handle >= ?1 UNION "
               "SELECT handle FROM groups WHERE handle >= ?1 UNION "
               "SELECT handle FROM pending WHERE handle >= ?1 ORDER BY 1");
  st.bind(1, from);
  int64_t candidate = from;
  auto skipAvoided = [&] {
    while (candidate <= kMaxHandle && avoid.test(static_cast<size_t>(candidate))) ++candidate;
  };
  skipAvoided();
  while (candidate <= kMaxHandle && st.step()) {
    const int64_t taken = st.integer(0);
    if (taken < candidate) continue;
    if (taken > candidate) break;  // candidate is neither stored nor avoided
    ++candidate;
    skipAvoided();
  }
  return candidate <= kMaxHandle ? candidate : 0;
}

void Store::addHandles(HandleSet* set) {
  for (const char* sql : {"SELECT handle FROM modules", "SELECT handle FROM groups"}) {
    Statement st(*this, sql);
    while (st.step()) {
      const int64_t handle = st.integer(0);
      if (handle >= 0 && handle <= kMaxHandle) set->set(static_cast<size_t>(handle));
    }
  }
}

void Store::setHandleCursor(uint16_t first) { setInteger("next_handle", first); }

// ---- Space on disk ----

void Store::checkpoint() {
  if (readOnly_ || path_ == ":memory:") return;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) logf(1, "checkpoint failed: %s", sqlite3_errmsg(db_));
}

bool Store::hasRoomFor(int64_t bytes) {
  if (readOnly_) return false;
  if (path_ == ":memory:") return true;
  const int64_t free = freeBytesBeside(path_);
  if (free < 0) return true;
  if (fitsOnDisk(bytes, free)) return true;
  // The write-ahead log may hold pages the database file already has room
  // for: fold it into the file and give its space back, then look again.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return fitsOnDisk(bytes, freeBytesBeside(path_));
}

bool Store::fitsOnDisk(int64_t bytes, int64_t free) {
  const int64_t page = std::max<int64_t>(scalar("PRAGMA page_size"), 512);
  const int64_t pageCount = scalar("PRAGMA page_count");
  const int64_t freePages = scalar("PRAGMA freelist_count");
  struct stat st {};
  const int64_t fileBytes = stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
  // New pages are appended to the log (which may not start over before the
  // next checkpoint); at that checkpoint the database file grows to its
  // logical size, plus whatever the free list cannot take.
  const int64_t newPages = bytes / (page - 4) + 8;
  const int64_t logGrowth = newPages * (page + 24);
  const int64_t pendingGrowth = std::max<int64_t>(0, pageCount * page - fileBytes);
  const int64_t appended = std::max<int64_t>(0, newPages - freePages) * page;
  return free >= logGrowth + pendingGrowth + appended + kReserveBytes;
}

}  // namespace modhaul::handheld
