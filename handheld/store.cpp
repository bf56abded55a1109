#include "handheld/store.h"

#include <sqlite3.h>

#include <string>
#include <utility>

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

Store::Store(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open store " + path + ": " + message, false);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    // Each commit is in the write-ahead log, handed to the system, before
    // the reply that reports it: a killed process loses nothing acknowledged.
    // The log reaches the disk at checkpoints, so a power loss may cost the
    // commits since the last one, never the database's consistency.
    if (path != ":memory:") execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
    int64_t version = 0;
    {
      Statement st(*this, "PRAGMA user_version");
      if (st.step()) version = st.integer(0);
    }
    if (version == 0) {
      createSchema();
    } else if (version != kSchemaVersion) {
      throw StoreError("store " + path + " has schema version " + std::to_string(version) +
                           ", this handheld knows version " + std::to_string(kSchemaVersion),
                       false);
    }
  } catch (...) {
    // A constructor that throws gets no destructor: close the handle here.
    finalizeStatements();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  finalizeStatements();
  sqlite3_close(db_);
}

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
    bool full = sqlite3_errcode(db_) == SQLITE_FULL;
    throw StoreError(std::string("store: ") + message, full);
  }
}

void Store::fail(const char* what) {
  int code = sqlite3_errcode(db_);
  throw StoreError(std::string("store: ") + what + ": " + sqlite3_errmsg(db_),
                   code == SQLITE_FULL);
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

uint16_t Store::nextHandle() {
  int64_t next = integerOr("next_handle", 1);
  if (next > 0xFFFF) return 0;
  setInteger("next_handle", next + 1);
  return static_cast<uint16_t>(next);
}

// ---- Modules ----

// Module columns in the order name, version, created, flags, image,
// siblings, dependencies, from column `first` on.
void Store::bindModule(Statement& st, int first, const ModuleRecord& r) {
  st.bind(first, r.name)
      .bind(first + 1, r.version)
      .bind(first + 2, int64_t{r.created})
      .bind(first + 3, int64_t{r.flags})
      .bind(first + 4, r.image)
      .bind(first + 5, r.siblings)
      .bind(first + 6, r.dependencies);
}

// Reads columns `first` and on, bound as by bindModule (0-based here).
void Store::readModule(Statement& st, int first, bool withImage, ModuleRecord* r) {
  r->name = st.text(first);
  r->version = st.text(first + 1);
  r->created = static_cast<uint32_t>(st.integer(first + 2));
  r->flags = static_cast<uint32_t>(st.integer(first + 3));
  if (withImage) r->image = st.blob(first + 4);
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
  Statement st(*this, sql.c_str());
  st.bind(1, int64_t{handle});
  if (!st.step()) return std::nullopt;
  ModuleRecord r;
  r.handle = static_cast<uint16_t>(st.integer(0));
  readModule(st, 1, withImage, &r);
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
  Statement st(*this, "DELETE FROM modules WHERE handle = ? RETURNING LENGTH(image)");
  st.bind(1, int64_t{handle});
  int64_t freed = 0;
  while (st.step()) freed += st.integer(0);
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

}  // namespace modhaul::handheld
