// The stores on their own: a device registered twice, a newer schema
// refused and a database that cannot be had, on both stores; the first
// SQLite schema migrated; a PostgreSQL URI checked and kept out of
// messages; previews heard through PostgreSQL across a lost connection.
// (The router's tests cover the records.)
#include "Tools/zrl-dashboard/ZRLDashboardPostgreSQLListener.h"
#include "tests/Dashboard/PostgreSQLTestCluster.h"

namespace {

// Runs the statements on the file, as another program would.
void execute(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The records' tests run on both stores (the router's tests, too).
INSTANTIATE_TEST_SUITE_P(Stores, DashboardRecordsTest,
                         ::testing::Values(DashboardBackend::sqlite, DashboardBackend::postgresql),
                         [](const auto& backend) {
                           return backend.param == DashboardBackend::sqlite ? "SQLite"
                                                                            : "PostgreSQL";
                         });

TEST_P(DashboardRecordsTest, UpdatesADeviceRegisteredAgainAndRefusesANewerSchema) {
  EXPECT_TRUE(store->addTestDevice("app", "D1", "iPhone1"));
  EXPECT_TRUE(store->addTestDevice("app", "D1", "iPhone2"));  // updated, not doubled
  const auto devices = store->testDevices("app");
  ASSERT_TRUE(devices && devices->size() == 1u);
  EXPECT_EQ((*devices)[0].model, "iPhone2");
  EXPECT_EQ(store->removeTestDevice("app", "D1"), true);
  EXPECT_EQ(store->removeTestDevice("app", "D1"), false);
  router.reset();
  store.reset();

  // A store written by a newer program is left alone; one that cannot be
  // had (a file in a missing folder, a server that does not listen) is named.
  std::string error;
  const bool onSQLite = GetParam() == DashboardBackend::sqlite;
  if (onSQLite) {
    execute(location, "PRAGMA user_version=99");
  } else {
    const auto failure = PostgreSQLTestCluster::shared(&error)->execute(
        location.substr(location.rfind('/') + 1), "UPDATE dashboard_schema SET version = 99");
    EXPECT_FALSE(failure) << *failure;
  }
  EXPECT_FALSE(open(location, &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  const std::string unreachable =
      onSQLite ? path("missing/db.sqlite") : "postgresql://zrl@127.0.0.1:1/none";
  EXPECT_FALSE(open(unreachable, &error));
  EXPECT_EQ(error.rfind(unreachable, 0), 0u) << error;
}

// A database of the first schema gains the delivery counts; its previews
// show none.
TEST(ZRLDashboardSQLiteStore, MigratesTheFirstSchema) {
  TemporaryDirectory folder;
  const std::string path = folder.path() + "/db.sqlite";
  execute(path,
          "CREATE TABLE previews (id INTEGER PRIMARY KEY AUTOINCREMENT,"
          " app_id TEXT NOT NULL, config TEXT NOT NULL, created TEXT NOT NULL);"
          "INSERT INTO previews (app_id, config, created)"
          " VALUES ('a', '{}', '2026-01-01T00:00:00Z');"
          "PRAGMA user_version=1");
  std::string error;
  auto store = ZRLDashboardSQLiteStore::open(path, &error);
  ASSERT_TRUE(store) << error;
  const auto old = store->recentPreviews("a", 20);
  ASSERT_TRUE(old && old->size() == 1u) << store->lastError();
  EXPECT_EQ((*old)[0].delivered, std::nullopt);
  ASSERT_TRUE(store->setPreviewDelivered(1, 2));
  EXPECT_EQ((*store->preview(1))->delivered, 2);
}

TEST(ZRLDashboardPostgreSQLStore, ChecksTheURIAndKeepsItsPasswordOutOfMessages) {
  std::string error;
  EXPECT_TRUE(ZRLDashboardPostgreSQLStore::acceptsURI("postgres://h/db?sslmode=require", &error));
  for (const char* bad : {"", "host=h dbname=db", "mysql://h/db", "postgresql://h/db?nosuch=1"})
    EXPECT_FALSE(ZRLDashboardPostgreSQLStore::acceptsURI(bad, &error)) << bad;
  EXPECT_EQ(ZRLDashboardPostgreSQLStore::withoutPassword(
                "postgresql://u:p%40ss@h:5/db?sslmode=require&password=x&passfile=f"),
            "postgresql://u:***@h:5/db?sslmode=require&password=***&passfile=f");
  EXPECT_EQ(ZRLDashboardPostgreSQLStore::withoutPassword("postgresql://u@h/db?x=a@b"),
            "postgresql://u@h/db?x=a@b");
  EXPECT_FALSE(ZRLDashboardPostgreSQLStore::open("postgresql://u:secret@127.0.0.1:1/x", &error));
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

// Every preview committed is heard, in order; when the server goes away
// under them, the listener connects again by itself and the store at its
// next call.
TEST(ZRLDashboardPostgreSQLListener, HearsEveryPreviewAndListensAgainAfterALostConnection) {
  std::string error;
  const auto uri = PostgreSQLTestCluster::newDatabase(&error);
  ASSERT_TRUE(uri) << error;
  auto store = ZRLDashboardPostgreSQLStore::open(*uri, &error);
  ASSERT_TRUE(store) << error;
  LineLog heard;
  auto listener = ZRLDashboardPostgreSQLListener::start(
      *uri, {[&](int64_t id) { heard.add(std::to_string(id)); }, [&] { heard.add("again"); }},
      &error);
  ASSERT_TRUE(listener) << error;

  ASSERT_EQ(store->addPreview("a", "{}"), 1);
  ASSERT_EQ(store->addPreview("b", "{}"), 2);
  ASSERT_TRUE(heard.waitFor("2"));
  EXPECT_EQ(heard.lines(), (LineLog::Lines{"1", "2"}));

  ASSERT_TRUE(PostgreSQLTestCluster::shared(&error)->restart(&error)) << error;
  // (The listener's back-off grows to seconds while the server is down.)
  ASSERT_TRUE(eventually([&] { return heard.count("again") == 1; }, kToolPatience));
  EXPECT_FALSE(store->addPreview("a", "{}"));
  EXPECT_EQ(store->lastFault(), ZRLDashboardStore::Fault::unwritable) << store->lastError();
  // A sequence may skip values after a crash, never go back.
  const auto after = store->addPreview("a", "{}");
  ASSERT_TRUE(after) << store->lastError();
  EXPECT_GT(*after, 2);
  ASSERT_TRUE(heard.waitFor(std::to_string(*after)));
  EXPECT_EQ(heard.lines(), (LineLog::Lines{"1", "2", "again", std::to_string(*after)}));
}

}  // namespace
