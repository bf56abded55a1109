// The store on disk: what a committed transaction keeps across reopening,
// what a rolled-back one leaves, and the schema version check.
#include "handheld/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "files/testing/module_builder.h"

namespace modhaul::handheld {
namespace {

class StoreFile : public ::testing::Test {
 protected:
  modhaul::testing::TempDir dir_;
  std::string path_ = dir_.file("handheld.db");
};

ModuleRecord record(const std::string& name, uint16_t handle) {
  ModuleRecord r;
  r.handle = handle;
  r.name = name;
  r.version = "1.0";
  r.image = Bytes{1, 2, 3};
  r.siblings = Bytes{'a', 0};
  return r;
}

TEST_F(StoreFile, CommittedChangesSurviveReopeningAndRolledBackOnesVanish) {
  {
    Store store(path_);
    {
      Store::Transaction t(store);
      ModuleRecord r = record("app", store.nextHandle());
      store.insertModule(r);
      store.setInteger("clock_offset_ms", -5);
      t.commit();
    }
    {
      Store::Transaction t(store);
      store.insertModule(record("lost", store.nextHandle()));
      // no commit: rolled back when t goes
    }
  }
  Store store(path_);
  EXPECT_EQ(store.moduleHandles(), std::vector<uint16_t>{1});
  auto app = store.module(1);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "app");
  EXPECT_EQ(app->image, (Bytes{1, 2, 3}));
  EXPECT_EQ(app->siblings, (Bytes{'a', 0}));
  EXPECT_EQ(app->imageSize, 3u);
  // Without the image: every other field, and the image's length.
  auto brief = store.module(1, false);
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->name, "app");
  EXPECT_EQ(brief->version, "1.0");
  EXPECT_TRUE(brief->image.empty());
  EXPECT_EQ(brief->imageSize, 3u);
  EXPECT_EQ(brief->siblings, (Bytes{'a', 0}));
  EXPECT_FALSE(store.moduleHandleByName("lost"));
  EXPECT_EQ(store.integerOr("clock_offset_ms", 0), -5);
  EXPECT_EQ(store.nextHandle(), 2);  // the rolled-back handle was never handed out
}

TEST(StoreHandles, FirstFreeHandleFromTheCursorSkipsTakenAndAvoidedOnesAndWraps) {
  struct Case {
    const char* what;
    std::vector<uint16_t> stored;
    std::set<uint16_t> avoid;
    int64_t cursor;
    uint16_t expected;
  } cases[] = {
      {"empty store", {}, {}, 1, 1},
      {"after a run of taken handles", {1, 2, 3, 5}, {}, 1, 4},
      {"taken and avoided interleave", {1, 2, 4}, {3, 5}, 1, 6},
      {"the cursor skips freed handles below it", {2}, {}, 4, 4},
      {"a stored handle at the cursor", {4, 5}, {}, 4, 6},
      {"wraps past the top", {65534, 65535}, {}, 65534, 1},
      {"wraps onto a gap below the cursor", {1, 3, 65535}, {2}, 65535, 4},
      {"every handle taken", {}, {}, 0, 0},  // filled below
  };
  for (Case& c : cases) {
    Store store(":memory:");
    Store::Transaction t(store);
    HandleSet avoid;
    for (uint16_t h : c.avoid) avoid.set(h);
    if (c.expected == 0) avoid.set();
    for (uint16_t h : c.stored) store.insertModule(record("m" + std::to_string(h), h));
    if (c.cursor > 0) store.setHandleCursor(static_cast<uint16_t>(c.cursor));
    EXPECT_EQ(store.nextHandle(avoid), c.expected) << c.what;
    t.commit();
  }
}

// What a session must not reuse: every module's and every group's handle,
// added to what the set holds.
TEST(StoreHandles, AddHandlesMarksEveryModuleAndGroup) {
  Store store(":memory:");
  store.insertModule(record("a", 3));
  store.insertModule(record("b", 65535));
  store.insertGroup(GroupRecord{9, "g", Bytes{1}});
  HandleSet handles;
  handles.set(1);
  store.addHandles(&handles);
  HandleSet expected;
  for (size_t h : {1, 3, 9, 65535}) expected.set(h);
  EXPECT_EQ(handles, expected);
}

TEST_F(StoreFile, EventLogKeepsTheNewestEntries) {
  Store store(":memory:");
  for (int i = 0; i < 7; ++i) store.appendEvent(EventRecord{i, "e" + std::to_string(i)}, 5);
  EXPECT_EQ(store.eventCount(), 5);
  EXPECT_EQ(store.event(0)->text, "e2");
  EXPECT_EQ(store.event(4)->text, "e6");
  EXPECT_FALSE(store.event(5));
  EXPECT_FALSE(store.event(-1));
}

TEST_F(StoreFile, EventLogRingKeepsTheNewestAfterAClear) {
  Store store(":memory:");
  for (int i = 0; i < 4; ++i) store.appendEvent(EventRecord{i, "old" + std::to_string(i)}, 3);
  store.clearEvents();
  for (int i = 0; i < 5; ++i) store.appendEvent(EventRecord{i, "new" + std::to_string(i)}, 3);
  EXPECT_EQ(store.eventCount(), 3);
  EXPECT_EQ(store.event(0)->text, "new2");
  EXPECT_EQ(store.event(2)->text, "new4");
}

// The running count of module bytes against what the table holds, through
// inserts, replacements, deletes, rolled-back and nested transactions, and
// reopening.
TEST_F(StoreFile, ModuleBytesFollowEveryChange) {
  const auto sized = [](const std::string& name, uint16_t handle, size_t bytes) {
    ModuleRecord r = record(name, handle);
    r.image.assign(bytes, 7);
    return r;
  };
  {
    Store store(path_);
    EXPECT_EQ(store.moduleBytes(), 0);
    store.insertModule(sized("a", 1, 100));
    store.insertModule(sized("b", 2, 30));
    EXPECT_EQ(store.moduleBytes(), 130);
    store.deleteModule(1);
    store.deleteModule(9);  // no such module: nothing freed
    EXPECT_EQ(store.moduleBytes(), 30);
    {
      Store::Transaction t(store);
      store.insertModule(sized("c", 3, 1000));
      EXPECT_EQ(store.moduleBytes(), 1030);
      // no commit
    }
    EXPECT_EQ(store.moduleBytes(), 30);
    {
      Store::Transaction outer(store);
      store.insertModule(sized("d", 4, 5));
      {
        Store::Transaction inner(store);
        store.insertModule(sized("e", 5, 7000));
        // no commit: only e is undone
      }
      EXPECT_EQ(store.moduleBytes(), 35);
      {
        Store::Transaction inner(store);
        store.insertModule(sized("f", 6, 60));
        inner.commit();
      }
      outer.commit();
    }
    EXPECT_EQ(store.moduleBytes(), 95);
    EXPECT_FALSE(store.moduleHandleByName("e"));
    EXPECT_TRUE(store.moduleHandleByName("f"));
  }
  {
    Store store(path_);  // counted afresh
    EXPECT_EQ(store.moduleBytes(), 95);
    {
      Store::Transaction outer(store);
      {
        Store::Transaction inner(store);
        store.deleteAllModules();
        inner.commit();
      }
      EXPECT_EQ(store.moduleBytes(), 0);
      // the outer transaction rolls the inner one's commit back too
    }
    EXPECT_EQ(store.moduleBytes(), 95);
    EXPECT_EQ(store.moduleHandles(), (std::vector<uint16_t>{2, 4, 6}));
  }
}

// What a killed handheld leaves (the store's files as they are while it
// runs) must stay readable where nothing beside the store can be written,
// as on a file system mounted read-only since: a reader there can use a
// -shm file that is there but cannot make one (readonly_shm=1 plays that).
TEST_F(StoreFile, WhatAKilledHandheldLeavesReadsWhereNothingCanBeWritten) {
  modhaul::testing::TempDir copy;
  {
    Store store(path_);
    Store::Transaction t(store);
    store.insertModule(record("app", store.nextHandle()));
    t.commit();
    // The commit is in the log only: copy the files as a kill leaves them.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(path_ + suffix, std::ios::binary);
      if (!in) continue;
      std::ofstream(copy.file(std::string("handheld.db") + suffix), std::ios::binary) << in.rdbuf();
    }
  }
  sqlite3* db = nullptr;
  const std::string uri = "file:" + copy.file("handheld.db") + "?mode=ro&readonly_shm=1";
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM modules", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << sqlite3_errmsg(db);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "app");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(StoreFile, RefusesAStoreOfAnotherSchemaVersion) {
  { Store store(path_); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_THROW(Store store(path_), StoreError);
}

// Runs SQL on a database as another program would; `keepLog` closes it
// without folding its write-ahead log into the file, as a killed program
// leaves it.
void runSql(const std::string& path, const char* sql, bool keepLog = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  if (keepLog) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The database file and its side files as they are: which exist, their
// modes and their bytes.
std::map<std::string, std::string> filesOf(const std::string& path) {
  std::map<std::string, std::string> files;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st {};
    if (lstat((path + suffix).c_str(), &st) != 0) continue;
    std::ifstream in(path + suffix, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    files[suffix] = "mode " + std::to_string(st.st_mode & 07777) + ", " + std::to_string(bytes.size()) +
                    " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

// A file that is not a store of this handheld is refused with a reason
// that names it, before anything is written: its bytes, its log, its mode
// stay as they were, and no side file is left beside it.
TEST_F(StoreFile, RefusesWhatIsNotItsStoreAndLeavesItAsItWas) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string says;
  };
  const Case cases[] = {
      {"noise", [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(4096, 'x'); },
       "cannot be read as a store: file is not a database"},
      {"a store cut in half",
       [](const std::string& path) {
         {
           Store store(path);
           for (uint16_t h = 1; h <= 40; ++h) {
             ModuleRecord r = record("m" + std::to_string(h), h);
             r.image.assign(3000, static_cast<uint8_t>(h));
             store.insertModule(r);
           }
         }
         struct stat st {};
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         ASSERT_EQ(truncate(path.c_str(), st.st_size / 2), 0);
       },
       "cannot be read as a store: "},
      {"another program's database",
       [](const std::string& path) { runSql(path, "CREATE TABLE notes (x); INSERT INTO notes VALUES ('keep');"); },
       "is a database of another program (it has tables but no modhaul-handheld schema version): refused"},
      {"another program's database with changes in its log",
       [](const std::string& path) {
         runSql(path, "PRAGMA journal_mode=WAL; CREATE TABLE notes (x); INSERT INTO notes VALUES ('keep');",
                true);
       },
       "is a database of another program"},
      {"a store of a newer version",
       [](const std::string& path) { runSql(path, "CREATE TABLE settings (k, v); PRAGMA user_version=7;"); },
       "has schema version 7, this handheld knows version 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("refused" + std::to_string(++n) + ".db");
    c.make(path);
    for (const char* suffix : {"", "-wal", "-shm"}) chmod((path + suffix).c_str(), 0644);
    const auto before = filesOf(path);
    ASSERT_FALSE(before.empty());
    try {
      Store store(path);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("store " + path + " ", 0), 0u) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    EXPECT_EQ(filesOf(path), before);
  }
}

TEST_F(StoreFile, RefusesAFileThatIsNoDatabase) {
  dir_.write("junk.db", std::string(4096, 'x'));
  EXPECT_THROW(Store store(dir_.file("junk.db")), StoreError);
  EXPECT_THROW(Store store(dir_.file("missing/dir/x.db")), StoreError);
}

}  // namespace
}  // namespace modhaul::handheld
