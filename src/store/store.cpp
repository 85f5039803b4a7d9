#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "domain/timestamp.h"
#include "store/mapped_file.h"

namespace velmora::store {
namespace {

// ---- statement texts ------------------------------------------------------

constexpr const char* kColumns =
    "id, name, engine, version, port, status, data_dir, config_dir, log_dir, run_dir, pid, "
    "created_at, updated_at";

// Column definitions of `instances`, in table order.
constexpr std::pair<const char*, const char*> kInstanceColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"name", "TEXT NOT NULL"},
    {"engine", "TEXT NOT NULL"},
    {"version", "TEXT NOT NULL"},
    {"port", "INTEGER NOT NULL"},
    {"status", "TEXT NOT NULL DEFAULT 'stopped'"},
    {"data_dir", "TEXT NOT NULL"},
    {"config_dir", "TEXT NOT NULL"},
    {"log_dir", "TEXT NOT NULL"},
    {"run_dir", "TEXT NOT NULL"},
    {"pid", "INTEGER NOT NULL DEFAULT 0"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
};

// "CREATE TABLE IF NOT EXISTS <table> (" with one column a line, names padded
// to 12 characters; SQLite keeps this text verbatim in sqlite_master.
std::string CreateInstancesTable(std::string_view table, std::string_view indent) {
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", table);
  bool first = true;
  for (const auto& [name, decl] : kInstanceColumns) {
    if (!first) sql += ",\n";
    first = false;
    sql += fmt::format("{}\t{:<12}{}", indent, name, decl);
  }
  sql += fmt::format("\n{})", indent);
  return sql;
}

const std::string& CreateInstances() {
  static const std::string sql = CreateInstancesTable("instances", "\t\t");
  return sql;
}
const std::string& CreateInstancesNew() {
  static const std::string sql = CreateInstancesTable("instances_new", "\t\t\t");
  return sql;
}

constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_instances_engine ON instances(engine)";
constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "\t\t\tkey   TEXT PRIMARY KEY,\n"
    "\t\t\tvalue TEXT NOT NULL\n"
    "\t\t)";
constexpr const char* kTableSQL =
    "SELECT sql FROM sqlite_master WHERE type='table' AND name='instances'";
constexpr const char* kCopyRows =
    "INSERT INTO instances_new SELECT id, name, engine, version, port, status, data_dir, "
    "config_dir, log_dir, run_dir, pid, created_at, updated_at FROM instances";
constexpr const char* kDropOld = "DROP TABLE instances";
constexpr const char* kRenameNew = "ALTER TABLE instances_new RENAME TO instances";

const std::string kList =
    fmt::format("\n\t\tSELECT {}\n\t\tFROM instances ORDER BY created_at ASC\n\t", kColumns);
const std::string kGet =
    fmt::format("\n\t\tSELECT {}\n\t\tFROM instances WHERE id = ?\n\t", kColumns);
const std::string kSave = fmt::format(
    "\n\t\tINSERT OR REPLACE INTO instances\n\t\t\t({})\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?)\n\t",
    kColumns);
constexpr const char* kUpdateStatus =
    "\n\t\tUPDATE instances SET status = ?, pid = ?, updated_at = ? WHERE id = ?\n\t";
constexpr const char* kUpdateInstance =
    "\n\t\tUPDATE instances SET name = ?, port = ?, updated_at = ? WHERE id = ?\n\t";
constexpr const char* kDelete = "DELETE FROM instances WHERE id = ?";
constexpr const char* kGetSetting = "SELECT value FROM settings WHERE key = ?";
constexpr const char* kSetSetting =
    "\n\t\tINSERT INTO settings (key, value) VALUES (?, ?)\n\t\tON CONFLICT(key) DO UPDATE SET "
    "value = excluded.value\n\t";

// ---- a thin statement wrapper ----------------------------------------------

Error SqlError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// One prepared statement, finalised on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds the parameters in order: texts and integers.
  template <typename... Args>
  Status Prepare(const Args&... args) {
    if (rc_ != SQLITE_OK) return Fail(SqlError(db_));
    int index = 0;
    bool ok = true;
    ((ok = ok && Bind(++index, args)), ...);
    if (!ok) return Fail(SqlError(db_));
    return Ok();
  }

  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int Step() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  bool Bind(int i, std::string_view v) {
    return sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  bool Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  bool Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  bool Bind(int i, std::int64_t v) { return sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Runs a statement that returns no rows.
template <typename... Args>
Status Exec(sqlite3* db, std::string_view sql, const Args&... args) {
  Stmt st(db, sql);
  if (auto p = st.Prepare(args...); !p) return p;
  int rc = st.Step();
  while (rc == SQLITE_ROW) rc = st.Step();
  if (rc != SQLITE_DONE) return Fail(SqlError(db));
  return Ok();
}

// ---- row mapping ----------------------------------------------------------

Error ScanError(sqlite3_stmt* st, int col, std::string_view why) {
  return Errorf("sql: Scan error on column index {}, name \"{}\": {}", col,
                sqlite3_column_name(st, col), why);
}

Result<std::string> ColumnText(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) {
    return Fail(ScanError(st, col, "converting NULL to string is unsupported"));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

Result<std::int64_t> ColumnInt(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st, col);
    case SQLITE_NULL:
      return Fail(ScanError(st, col, "converting NULL to int64 is unsupported"));
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(st, col);
      if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
      break;
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text, text + n, v);
      if (ec == std::errc() && end == text + n && n > 0) return v;
      break;
    }
  }
  const auto* shown = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return Fail(ScanError(
      st, col,
      fmt::format("converting \"{}\" to int64: invalid syntax", shown == nullptr ? "" : shown)));
}

// Texts that are not RFC 3339 read as the zero time.
domain::Timestamp ParseTime(const std::string& text) {
  return domain::Timestamp::ParseRFC3339(text).value_or(domain::Timestamp());
}

// Maps the current row (columns in table order) to a new record.
Result<domain::Instance> ScanInstance(sqlite3_stmt* st) {
  domain::Instance inst;
  std::string* texts[] = {&inst.id,      &inst.name,   &inst.engine,   &inst.version,
                          nullptr,       &inst.status, &inst.data_dir, &inst.config_dir,
                          &inst.log_dir, &inst.run_dir};
  for (int col = 0; col < 10; ++col) {
    if (col == 4) {
      auto port = ColumnInt(st, col);
      if (!port) return Fail(port.error());
      inst.port = *port;
      continue;
    }
    auto text = ColumnText(st, col);
    if (!text) return Fail(text.error());
    *texts[col] = std::move(*text);
  }
  auto pid = ColumnInt(st, 10);
  if (!pid) return Fail(pid.error());
  inst.pid = *pid;
  auto created = ColumnText(st, 11);
  if (!created) return Fail(created.error());
  auto updated = ColumnText(st, 12);
  if (!updated) return Fail(updated.error());
  inst.created_at = ParseTime(*created);
  inst.updated_at = ParseTime(*updated);
  return inst;
}

std::string NowText() { return domain::Timestamp::Now().FormatRFC3339(); }

// ---- test seam ------------------------------------------------------------

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<Status(int)>& Hook() {
  static std::function<Status(int)> hook;
  return hook;
}

Status RunHook(int step) {
  std::function<Status(int)> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  return hook ? hook(step) : Ok();
}

// The size of a regular file, or nullopt when there is none to read.
std::optional<off_t> RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

// A store file of no bytes is what SQLite makes of a new store, and opening it
// as one throws away a write-ahead log beside it: the rows it still holds
// would be gone, and servers of the instances named there would run on with
// no row to stop them by. A store cut to nothing beside its journal, or beside
// instance folders, is therefore not opened at all, and every file is left as
// it is.
Status RefuseEmptiedStore(const std::string& dir, const std::string& path) {
  if (RegularFileSize(path) != 0) return Ok();
  const std::string wal = path + "-wal";
  if (RegularFileSize(wal).value_or(0) > 0) {
    return Fail(Errorf("{} is empty while its journal {} is not: it is not opened as a new store",
                       path, wal));
  }
  std::error_code ec;
  const std::string instances = (std::filesystem::path(dir) / "instances").string();
  if (std::filesystem::is_directory(instances, ec) && !std::filesystem::is_empty(instances, ec) &&
      !ec) {
    return Fail(
        Errorf("{} is empty while {} holds instance folders: it is not opened as a new store", path,
               instances));
  }
  return Ok();
}

}  // namespace

void SetRebuildStepHookForTesting(std::function<Status(int step)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

Result<std::unique_ptr<Store>> Open(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "velmora.db";
  // Before SQLite sees the file: opening it may already drop its journal.
  if (auto st = RefuseEmptiedStore(dir, path); !st) return Fail(st.error());
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (db == nullptr) return Fail(Wrap("open sqlite: ", Error(sqlite3_errstr(rc))));
  std::unique_ptr<Store> store(new Store(db, path + "-shm"));
  // The file itself is first touched here; failing to open or create it is
  // a schema failure like any other.
  if (rc != SQLITE_OK) return Fail(Wrap("migrate schema: ", SqlError(db)));
  sqlite3_busy_timeout(db, 5000);
  if (auto st = store->Writable(); !st) return Fail(Wrap("migrate schema: ", st.error()));
  if (auto st = Exec(db, "PRAGMA journal_mode=WAL"); !st) {
    return Fail(Wrap("migrate schema: ", st.error()));
  }
  // Every start and stop writes a status first, so a flush to disk per
  // write would be paid by every start. With the write-ahead log a commit
  // survives a crash of the app without one; only a power cut may lose the
  // last ones, and the start-up repair rebuilds statuses from the servers.
  if (auto st = Exec(db, "PRAGMA synchronous=NORMAL"); !st) {
    return Fail(Wrap("migrate schema: ", st.error()));
  }
  if (auto st = store->Migrate(); !st) return Fail(st.error());
  return store;
}

Store::~Store() { (void)Close(); }

Status Store::Writable() { return CheckMappedFileWritable(shm_path_); }

Status Store::Migrate() {
  std::lock_guard lock(mu_);
  std::string table_sql;
  {
    Stmt st(db_, kTableSQL);
    if (st.Prepare() && st.Step() == SQLITE_ROW) {
      if (const auto* t = sqlite3_column_text(st.get(), 0)) {
        table_sql = reinterpret_cast<const char*>(t);
      }
    }
  }
  // An earlier schema declared the name UNIQUE; names need not be unique.
  if (table_sql.find("UNIQUE") != std::string::npos) {
    if (auto st = RebuildWithoutUniqueName(); !st) {
      return Fail(Wrap("migrate drop unique on name: ", st.error()));
    }
  }
  for (std::string_view sql : {std::string_view(CreateInstances()), std::string_view(kCreateIndex),
                               std::string_view(kCreateSettings)}) {
    if (auto st = Exec(db_, sql); !st) return Fail(Wrap("migrate schema: ", st.error()));
  }
  return Ok();
}

// One transaction: a failure or a crash at any step leaves the old table
// with every row, and a commit leaves the new one with every row.
Status Store::RebuildWithoutUniqueName() {
  if (auto st = Exec(db_, "BEGIN IMMEDIATE"); !st) return st;
  const std::string_view steps[] = {CreateInstancesNew(), kCopyRows, kDropOld, kRenameNew,
                                    kCreateIndex};
  Status result = Ok();
  for (int i = 0; i < 5 && result; ++i) {
    result = RunHook(i + 1);
    if (result) result = Exec(db_, steps[i]);
  }
  if (result) result = RunHook(6);
  if (result) result = Exec(db_, "COMMIT");
  if (!result) Exec(db_, "ROLLBACK");  // nothing more to report if this fails too
  return result;
}

Result<std::vector<domain::Instance>> Store::ListInstances() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(Error(std::string(kErrDatabaseClosed)));
  if (auto w = Writable(); !w) return Fail(w.error());
  Stmt st(db_, kList);
  if (auto p = st.Prepare(); !p) return Fail(p.error());
  std::vector<domain::Instance> out;
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) {
    auto inst = ScanInstance(st.get());
    if (!inst) return Fail(inst.error());
    out.push_back(std::move(*inst));
  }
  if (rc != SQLITE_DONE) return Fail(SqlError(db_));
  return out;
}

Result<domain::Instance> Store::GetInstance(std::string_view id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(Error(std::string(kErrDatabaseClosed)));
  if (auto w = Writable(); !w) return Fail(w.error());
  Stmt st(db_, kGet);
  if (auto p = st.Prepare(id); !p) return Fail(p.error());
  const int rc = st.Step();
  if (rc == SQLITE_DONE) return Fail(Error(std::string(kErrNoRows)));
  if (rc != SQLITE_ROW) return Fail(SqlError(db_));
  return ScanInstance(st.get());
}

Status Store::SaveInstance(domain::Instance& instance) {
  instance.updated_at = domain::Timestamp::Now();
  const std::string created = instance.created_at.FormatRFC3339();
  const std::string updated = instance.updated_at.FormatRFC3339();
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(Error(std::string(kErrDatabaseClosed)));
  if (auto w = Writable(); !w) return Fail(w.error());
  return Exec(db_, kSave, instance.id, instance.name, instance.engine, instance.version,
              instance.port, instance.status, instance.data_dir, instance.config_dir,
              instance.log_dir, instance.run_dir, instance.pid, created, updated);
}

Status Store::UpdateStatus(std::string_view id, std::string_view status, std::int64_t pid) {
  const std::string now = NowText();
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(Error(std::string(kErrDatabaseClosed)));
  if (auto w = Writable(); !w) return Fail(w.error());
  return Exec(db_, kUpdateStatus, status, pid, now, id);
}

Status Store::UpdateInstance(std::string_view id, std::string_view name, std::int64_t port) {
  const std::string now = NowText();
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(Error(std::string(kErrDatabaseClosed)));
  if (auto w = Writable(); !w) return Fail(w.error());
  return Exec(db_, kUpdateInstance, name, port, now, id);
}

Status Store::DeleteInstance(std::string_view id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(Error(std::string(kErrDatabaseClosed)));
  if (auto w = Writable(); !w) return Fail(w.error());
  return Exec(db_, kDelete, id);
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Ok();
  // Closing writes the log's index too: with a file that cannot take it,
  // the connection is let go unclosed (the process ends soon after; the
  // log keeps every change, and the next open reads it).
  if (auto w = Writable(); !w) {
    db_ = nullptr;
    return Fail(w.error());
  }
  const int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc)));
  return Ok();
}

std::string Store::GetSetting(std::string_view key, std::string_view fallback) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr || !Writable()) return std::string(fallback);
  Stmt st(db_, kGetSetting);
  if (!st.Prepare(key) || st.Step() != SQLITE_ROW ||
      sqlite3_column_type(st.get(), 0) == SQLITE_NULL) {
    return std::string(fallback);
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
}

Status Store::SetSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(Error(std::string(kErrDatabaseClosed)));
  if (auto w = Writable(); !w) return Fail(w.error());
  return Exec(db_, kSetSetting, key, value);
}

}  // namespace velmora::store
