/*
 * Tests the statements that Database keeps and hands out again through cached, on a WAL-mode file
 * holding keys 1 to 3 with values a, b and c. The tests check that a kept statement comes back
 * reset with its bindings cleared, that two live requests for the same SQL get separate
 * statements, that a released statement ends its read so another connection can truncate the log,
 * and that a failed prepare carries SQLite's message.
 */
#include "db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "home_fixture.hpp"

namespace lumox::db {
namespace {

class KeptStatements : public testing::TempHomeTest {
 protected:
  // The file is put in WAL mode because the snapshot test runs a truncating checkpoint, which
  // works only on a log.
  void SetUp() override {
    TempHomeTest::SetUp();
    file = home() / "kept.db";
    auto opened = Database::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok());
    db = std::move(*opened);
    ASSERT_TRUE(db.exec_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (k INTEGER, v TEXT);"
                              "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');")
                    .ok());
  }

  std::filesystem::path file;
  Database db;
};

TEST_F(KeptStatements, AKeptStatementComesBackResetWithItsBindingsCleared) {
  constexpr std::string_view kSql = "SELECT COUNT(*) FROM t WHERE k >= ?1";
  // With from = 1 the count is 3 and with from = 3 it is 1, so 4 - from; the second pass gets the
  // kept statement back and rebinds it.
  for (std::int64_t from : {1, 3}) {
    auto stmt = db.cached(kSql);
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, from).ok());
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->integer(0), 4 - from);
  }
  // Nothing bound this time: the parameter is NULL again, so no row compares.
  auto unbound = db.cached(kSql);
  ASSERT_TRUE(unbound.ok() && *unbound->step());
  EXPECT_EQ(*unbound->integer(0), 0);
}

TEST_F(KeptStatements, TheSameTextTwiceAtOnceGivesTwoIndependentStatements) {
  constexpr std::string_view kSql = "SELECT v FROM t ORDER BY k";
  // outer is left on its first row while inner is asked for, so the cache must not hand back the
  // statement still in use.
  auto outer = db.cached(kSql);
  ASSERT_TRUE(outer.ok() && *outer->step());
  auto inner = db.cached(kSql);
  ASSERT_TRUE(inner.ok());
  std::string inner_rows;
  while (*inner->step()) inner_rows += *inner->text(0);
  EXPECT_EQ(inner_rows, "abc");
  EXPECT_EQ(*outer->text(0), "a");
  // After inner has read all three rows, outer continues from where it stopped, to "b".
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->text(0), "b");
}

TEST_F(KeptStatements, AReleasedStatementHoldsNoReadSnapshot) {
  {
    // Left standing on its first row, then released.
    auto stmt = db.cached("SELECT v FROM t ORDER BY k");
    ASSERT_TRUE(stmt.ok() && *stmt->step());
  }
  // A second connection to the same file does the write and the checkpoint.
  auto other = Database::open(file, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec_batch("INSERT INTO t VALUES (4, 'd');").ok());
  // A full checkpoint needs every reader of the old snapshot gone.
  int log = -1, done = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(other->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done), SQLITE_OK);
  auto stmt = db.cached("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(stmt.ok() && *stmt->step());
  // Seeing 4 rows shows the first connection reads a fresh snapshot that includes the other
  // connection's insert.
  EXPECT_EQ(*stmt->integer(0), 4);
}

TEST_F(KeptStatements, AStatementThatCannotBePreparedFailsWithSqlitesText) {
  auto stmt = db.cached("SELECT nope FROM t");
  ASSERT_FALSE(stmt.ok());
  EXPECT_EQ(stmt.error().message, "no such column: nope");
}

}  // namespace
}  // namespace lumox::db
