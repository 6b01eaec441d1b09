// The stores on their own: a device registered twice, a newer schema
// refused and a database that cannot be had, on both stores; the first
// SQLite schema migrated; a PostgreSQL URI checked and kept out of
// messages; previews heard through PostgreSQL across a lost connection.
// (The router's tests cover the records.)
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tools/zrl-dashboard/ZRLDashboardPostgreSQLListener.h"
#include "Tools/zrl-dashboard/ZRLDashboardSQLiteStore.h"
#include "tests/Dashboard/PostgreSQLTestCluster.h"

namespace {

// Runs the statements on the file, as another program would.
void execute(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class DashboardStoreTest : public ::testing::TestWithParam<DashboardBackend> {
 protected:
  // Where the store is kept, made when first asked for.
  std::string location() {
    if (location_.empty() && GetParam() == DashboardBackend::sqlite) {
      location_ = folder_.path() + "/db.sqlite";
    } else if (location_.empty()) {
      std::string error;
      cluster_ = PostgreSQLTestCluster::shared(&error);
      const auto uri = cluster_ != nullptr ? cluster_->newDatabase(&error) : std::nullopt;
      EXPECT_TRUE(uri) << error;
      location_ = uri.value_or("");
    }
    return location_;
  }
  std::unique_ptr<ZRLDashboardStore> open(const std::string& where, std::string* error) {
    if (GetParam() == DashboardBackend::sqlite) return ZRLDashboardSQLiteStore::open(where, error);
    return ZRLDashboardPostgreSQLStore::open(where, error);
  }
  // Marks the store as written by a program with a newer schema.
  void setNewerSchema() {
    if (GetParam() == DashboardBackend::sqlite) {
      execute(location(), "PRAGMA user_version=99");
    } else {
      const auto failure = cluster_->execute(location().substr(location().rfind('/') + 1),
                                             "UPDATE dashboard_schema SET version = 99");
      EXPECT_FALSE(failure) << *failure;
    }
  }
  // A store that cannot be opened: a file in a missing folder, a server
  // that does not listen.
  std::string unreachable() const {
    if (GetParam() == DashboardBackend::sqlite) return folder_.path() + "/missing/db.sqlite";
    return "postgresql://zrl@127.0.0.1:1/none";
  }

 private:
  TemporaryDirectory folder_;
  PostgreSQLTestCluster* cluster_ = nullptr;
  std::string location_;
};
INSTANTIATE_TEST_SUITE_P(Stores, DashboardStoreTest, kDashboardBackends, dashboardBackendName);

TEST_P(DashboardStoreTest, UpdatesADeviceRegisteredAgainAndRefusesANewerSchema) {
  std::string error;
  auto store = open(location(), &error);
  ASSERT_TRUE(store) << error;
  EXPECT_TRUE(store->addTestDevice("app", "D1", "iPhone1"));
  EXPECT_TRUE(store->addTestDevice("app", "D1", "iPhone2"));  // updated, not doubled
  const auto devices = store->testDevices("app");
  ASSERT_TRUE(devices && devices->size() == 1u);
  EXPECT_EQ((*devices)[0].model, "iPhone2");
  EXPECT_EQ(store->removeTestDevice("app", "D1"), true);
  EXPECT_EQ(store->removeTestDevice("app", "D1"), false);
  store.reset();

  // A store written by a newer program is left alone; one that cannot be
  // had is named.
  setNewerSchema();
  EXPECT_FALSE(open(location(), &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  EXPECT_FALSE(open(unreachable(), &error));
  EXPECT_EQ(error.rfind(unreachable(), 0), 0u) << error;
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
  PostgreSQLTestCluster* cluster = PostgreSQLTestCluster::shared(&error);
  ASSERT_TRUE(cluster) << error;
  const auto uri = cluster->newDatabase(&error);
  ASSERT_TRUE(uri) << error;
  auto store = ZRLDashboardPostgreSQLStore::open(*uri, &error);
  ASSERT_TRUE(store) << error;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> heard;
  int reconnections = 0;
  const auto note = [&](const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  };
  auto listener = ZRLDashboardPostgreSQLListener::start(
      *uri,
      {[&](int64_t id) { note([&] { heard.push_back(id); }); },
       [&] { note([&] { ++reconnections; }); }},
      &error);
  ASSERT_TRUE(listener) << error;
  const auto waitUntil = [&](const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kToolPatience, condition);
  };

  ASSERT_EQ(store->addPreview("a", "{}"), 1);
  ASSERT_EQ(store->addPreview("b", "{}"), 2);
  ASSERT_TRUE(waitUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<int64_t>{1, 2}));

  ASSERT_TRUE(cluster->restart(&error)) << error;
  ASSERT_TRUE(waitUntil([&] { return reconnections == 1; }));
  EXPECT_FALSE(store->addPreview("a", "{}"));
  EXPECT_EQ(store->lastFault(), ZRLDashboardStore::Fault::unwritable) << store->lastError();
  // A sequence may skip values after a crash, never go back.
  const auto after = store->addPreview("a", "{}");
  ASSERT_TRUE(after) << store->lastError();
  EXPECT_GT(*after, 2);
  ASSERT_TRUE(waitUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard.back(), *after);
}

}  // namespace
