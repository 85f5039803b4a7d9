#pragma once

// The instance store: one SQLite file, velmora.db, in the application-data
// root, with the tables `instances` (one row per instance) and `settings`
// (key/value). Each operation is one statement over the store's single
// connection; callers on many tasks take turns. SQL errors come back
// unchanged, without added context.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "domain/instance.h"

struct sqlite3;

namespace velmora::store {

// The error of a lookup that finds no row.
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";
// The error of any call after Close.
inline constexpr std::string_view kErrDatabaseClosed = "sql: database is closed";

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every instance, oldest created_at first. An empty table gives an empty
  // list (which the front end's API writes as null).
  Result<std::vector<domain::Instance>> ListInstances();
  // The instance with this id, or kErrNoRows.
  Result<domain::Instance> GetInstance(std::string_view id);
  // Inserts or replaces the whole row. Sets `instance.updated_at` to now (full
  // precision) on the caller's record; the row keeps whole seconds.
  Status SaveInstance(domain::Instance& instance);
  // These three change nothing, successfully, when no row has the id.
  Status UpdateStatus(std::string_view id, std::string_view status, std::int64_t pid);
  Status UpdateInstance(std::string_view id, std::string_view name, std::int64_t port);
  Status DeleteInstance(std::string_view id);
  // Closes the connection; later calls fail with kErrDatabaseClosed.
  Status Close();

  // The stored value, or `fallback` on any failure (no row included).
  std::string GetSetting(std::string_view key, std::string_view fallback);
  // Inserts the key or replaces its value.
  Status SetSetting(std::string_view key, std::string_view value);

 private:
  friend Result<std::unique_ptr<Store>> Open(const std::string& dir);
  Store(sqlite3* db, std::string shm_path) : shm_path_(std::move(shm_path)), db_(db) {}
  // Refuses, before SQLite is asked, a statement whose write into the
  // log's mapped index would end the program (store/mapped_file.h).
  Status Writable();
  Status Migrate();
  Status RebuildWithoutUniqueName();

  std::mutex mu_;  // the single connection, one statement at a time
  const std::string shm_path_;
  sqlite3* db_;
};

// Opens or creates dir/velmora.db (WAL journal, 5000 ms busy timeout) and
// brings its schema up to date. Errors: "open sqlite: %w" when no handle can
// be made; "migrate schema: %w" (also when the file cannot be opened) and
// "migrate drop unique on name: %w" from the migration, in which case the
// connection is closed and no store is returned. A velmora.db of no bytes
// beside a write-ahead log that is not empty, or beside a non-empty
// dir/instances, is refused before SQLite opens it, with a text naming it,
// and every file is left as it is.
Result<std::unique_ptr<Store>> Open(const std::string& dir);

// Test seam: called before each of the five statements that rebuild an old
// `instances` table (step 1..5) and before its commit (step 6); a failure
// ends the rebuild there as if that statement had failed. Null removes it.
void SetRebuildStepHookForTesting(std::function<Status(int step)> hook);

}  // namespace velmora::store
