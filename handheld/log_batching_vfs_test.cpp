// The log-batching VFS: what a commit wrote must be in the log, checksums
// and all, when the commit returns: another connection sees it, and a copy
// of the files taken then recovers to it as after a killed process.
#include "handheld/log_batching_vfs.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace modhaul::handheld {
namespace {

class Db {
 public:
  Db(const std::string& path, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK)
        << (db_ ? sqlite3_errmsg(db_) : "no memory");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs SQL; its error text, or "" when it worked.
  std::string run(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    std::string text = error ? error : "error";
    sqlite3_free(error);
    return text;
  }

  // Inserts (id, a blob of `size` bytes of `fill`).
  void put(int id, int size, uint8_t fill) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO t (id, b) VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK);
    std::vector<uint8_t> blob(static_cast<size_t>(size), fill);
    sqlite3_bind_int(st, 1, id);
    sqlite3_bind_blob(st, 2, blob.data(), size, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

  // "id:size:fill;" for every row, in id order; a blob of mixed bytes shows "?".
  std::string rows() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id, b FROM t ORDER BY id", -1, &st, nullptr) != SQLITE_OK) {
      return sqlite3_errmsg(db_);
    }
    std::string out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
      const int n = sqlite3_column_bytes(st, 1);
      std::string fill = n > 0 ? std::to_string(b[0]) : "-";
      for (int i = 1; i < n; ++i) {
        if (b[i] != b[0]) fill = "?";
      }
      out += std::to_string(sqlite3_column_int(st, 0)) + ":" + std::to_string(n) + ":" + fill + ";";
    }
    if (rc != SQLITE_DONE) out += sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }

  std::string integrity() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                                                      : sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class LogBatching : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(logBatchingVfs(), nullptr);
    ASSERT_EQ(writer_.run("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                          "CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)"),
              "");
  }

  // What a plain connection reads from a copy of the database and its log
  // as they are now: the state a process killed now would leave.
  std::string rowsOfACopy() {
    const std::string copy = dir_.file("copy.db");
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(path_ + "-wal", copy + "-wal", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(copy + "-shm");
    Db reader(copy, nullptr);
    EXPECT_EQ(reader.integrity(), "ok");
    return reader.rows();
  }

  modhaul::testing::TempDir dir_;
  std::string path_ = dir_.file("t.db");
  Db writer_{path_, logBatchingVfs()};
};

// Transactions of one to many pages, with and without a page cache so small
// that pages spill to the log before the commit and are written there again
// (SQLite then rewrites the frames' checksums at the commit).
TEST_F(LogBatching, EveryCommitIsInTheLogWhenItReturns) {
  struct Case {
    const char* name;
    int cachePages;
    int rows;
    int size;
  };
  const Case cases[] = {
      {"one small row", 2000, 1, 10},
      {"many pages", 2000, 8, 100000},
      {"spilled pages", 10, 40, 20000},
  };
  Db other(path_, nullptr);
  std::string expected;
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(writer_.run("PRAGMA cache_size=" + std::to_string(c.cachePages)), "");
    ASSERT_EQ(writer_.run("BEGIN"), "");
    const int first = id;
    for (int i = 0; i < c.rows; ++i) writer_.put(++id, c.size, 1);
    // Written again in the same transaction, after later rows pushed them out.
    for (int i = first; i < id; i += 2) writer_.put(i + 1, c.size, 2);
    ASSERT_EQ(writer_.run("COMMIT"), "");
    for (int i = first; i < id; ++i) {
      expected += std::to_string(i + 1) + ":" + std::to_string(c.size) + ":" + ((i - first) % 2 ? "1" : "2") + ";";
    }
    EXPECT_EQ(other.rows(), expected);
    EXPECT_EQ(rowsOfACopy(), expected);
  }
}

TEST_F(LogBatching, ARolledBackTransactionLeavesNothingAndTheNextCommitIsWhole) {
  ASSERT_EQ(writer_.run("PRAGMA cache_size=10"), "");
  writer_.put(1, 5000, 7);
  ASSERT_EQ(writer_.run("BEGIN"), "");
  for (int i = 2; i < 40; ++i) writer_.put(i, 20000, 8);  // spills frames to the log
  ASSERT_EQ(writer_.run("ROLLBACK"), "");
  writer_.put(2, 30000, 9);
  EXPECT_EQ(rowsOfACopy(), "1:5000:7;2:30000:9;");
  EXPECT_EQ(Db(path_, nullptr).rows(), "1:5000:7;2:30000:9;");
}

// After a checkpoint the log starts again from its beginning, and a log
// cut back to its size limit is cut after what waits is written.
TEST_F(LogBatching, TheLogRestartsAfterACheckpoint) {
  ASSERT_EQ(writer_.run("PRAGMA journal_size_limit=0"), "");
  writer_.put(1, 50000, 3);
  ASSERT_EQ(writer_.run("PRAGMA wal_checkpoint(PASSIVE)"), "");
  writer_.put(2, 50000, 4);
  writer_.put(3, 10, 5);
  EXPECT_EQ(rowsOfACopy(), "1:50000:3;2:50000:4;3:10:5;");
  ASSERT_EQ(writer_.run("PRAGMA wal_checkpoint(TRUNCATE)"), "");
  writer_.put(4, 10, 6);
  EXPECT_EQ(rowsOfACopy(), "1:50000:3;2:50000:4;3:10:5;4:10:6;");
}

// A fixed mix of what a store does: transactions of small and large rows,
// rows written twice in one transaction, rollbacks, checkpoints and a
// shrinking page cache. After every commit a copy must recover to exactly
// the rows committed so far.
TEST_F(LogBatching, AMixOfTransactionsAlwaysRecoversToTheLastCommit) {
  std::mt19937 random(20261213);
  std::map<int, std::pair<int, int>> committed;  // id -> (size, fill)
  const auto expected = [&committed] {
    std::string out;
    for (const auto& [id, row] : committed) {
      out += std::to_string(id) + ":" + std::to_string(row.first) + ":" + std::to_string(row.second) + ";";
    }
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(writer_.run("PRAGMA cache_size=" + std::to_string(round % 3 == 0 ? 8 : 2000)), "");
    ASSERT_EQ(writer_.run("BEGIN"), "");
    std::map<int, std::pair<int, int>> written = committed;
    const int rows = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < rows; ++i) {
      const int id = 1 + static_cast<int>(random() % 30);
      const int size =
          random() % 4 == 0 ? 20000 + static_cast<int>(random() % 60000) : 1 + static_cast<int>(random() % 300);
      const int fill = 1 + static_cast<int>(random() % 250);
      writer_.put(id, size, static_cast<uint8_t>(fill));
      written[id] = {size, fill};
    }
    const bool rollBack = random() % 5 == 0;
    ASSERT_EQ(writer_.run(rollBack ? "ROLLBACK" : "COMMIT"), "");
    if (!rollBack) committed = written;
    if (random() % 6 == 0) {
      ASSERT_EQ(writer_.run("PRAGMA wal_checkpoint(PASSIVE)"), "");
    }
    ASSERT_EQ(rowsOfACopy(), expected());
  }
}

}  // namespace
}  // namespace modhaul::handheld
