#include "upload_queue/queue_database.hpp"

#include <sys/stat.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "stores/store_file.hpp"

namespace tarnwick::upload_queue {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr int schema_version = 1;

// Small pages: a commit writes every page it touched, and the queue's changes are a few rows at a time.
constexpr const char* schema = R"SQL(
PRAGMA page_size = 1024;
CREATE TABLE IF NOT EXISTS queue (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  owner TEXT NOT NULL,
  patient_id TEXT NOT NULL,
  patient_name TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  added_at INTEGER NOT NULL,
  started_at INTEGER,
  was_in_flight INTEGER NOT NULL DEFAULT 0,
  grant_id TEXT NOT NULL,
  path TEXT NOT NULL,
  modified_ns INTEGER NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  source TEXT
);
CREATE TABLE IF NOT EXISTS owners (
  owner TEXT PRIMARY KEY,
  last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS watched_folders (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS watch_ledger (
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  path TEXT NOT NULL,
  owner TEXT NOT NULL,
  outcome TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (device, inode, size, modified_ns)
) WITHOUT ROWID;
)SQL";

constexpr const char* series_schema = R"SQL(
CREATE TABLE IF NOT EXISTS watch_series (
  owner TEXT NOT NULL,
  study_uid TEXT NOT NULL,
  series_uid TEXT NOT NULL,
  patient TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (owner, study_uid, series_uid)
) WITHOUT ROWID;
)SQL";

constexpr const char* row_columns =
    "seq, id, owner, patient_id, patient_name, name, size, type, status, error, added_at, started_at, "
    "was_in_flight, grant_id, path, modified_ns, device, inode, source";

// Every column this version reads: a file made by another version of the schema fails one of them, and is
// set aside rather than half used.
constexpr const char* schema_checks[] = {
    "SELECT seq, id, owner, patient_id, patient_name, name, size, type, status, error, added_at, started_at, "
    "was_in_flight, grant_id, path, modified_ns, device, inode, source FROM queue LIMIT 0",
    "SELECT owner, last_seen FROM owners LIMIT 0",
    "SELECT id, owner, path, name, added_at FROM watched_folders LIMIT 0",
    "SELECT device, inode, size, modified_ns, path, owner, outcome, at FROM watch_ledger LIMIT 0",
};

std::string text_column(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Runs a prepared statement to its end and makes it ready for the next use.
bool run(sqlite3_stmt* s) {
  int rc;
  do {
    rc = sqlite3_step(s);
  } while (rc == SQLITE_ROW);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

void set_owner_only(const fs::path& file) {
  if (fs::exists(file)) ::chmod(file.c_str(), 0600);
}

// The database and the files SQLite keeps beside it.
std::vector<fs::path> database_files(const fs::path& file) {
  return {file, fs::path(file.string() + "-wal"), fs::path(file.string() + "-shm"),
          fs::path(file.string() + "-journal")};
}

std::expected<SqlitePtr, std::string> open_file(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) return std::unexpected(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(db.get(), 1);
  // Another process (a second start that lost the race for the single instance) may hold it briefly.
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

// Whether the open file is this queue, readable and whole, and ready for use (the schema made if new).
bool usable(sqlite3* db) {
  auto exec = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) return false;
  StatementPtr version(raw);
  if (sqlite3_step(version.get()) != SQLITE_ROW) return false;
  const int found = sqlite3_column_int(version.get(), 0);
  version.reset();
  if (found != 0 && found != schema_version) return false;
  if (found == 0 && !exec(schema)) return false;
  // Written once, after the tables: the version says the tables are there.
  if (found == 0 && !exec(("PRAGMA user_version = " + std::to_string(schema_version)).c_str())) return false;
  for (const char* check : schema_checks) {
    if (sqlite3_prepare_v2(db, check, -1, &raw, nullptr) != SQLITE_OK) return false;
    StatementPtr(raw).reset();
  }
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK) return false;
  StatementPtr check(raw);
  if (sqlite3_step(check.get()) != SQLITE_ROW || text_column(check.get(), 0) != "ok") return false;
  check.reset();
  // Added after the first version of the schema: made in older files too, which keep their version.
  if (!exec(series_schema)) return false;
  // Commits are not flushed to disk one by one: a crash of the app loses nothing, a power cut at most the
  // last changes, after which the page looks on the service for every interrupted file before it sends it.
  return exec("PRAGMA journal_mode = WAL") && exec("PRAGMA synchronous = NORMAL");
}

}  // namespace

std::string ledger_key(const file_grants::FileStamp& stamp) {
  return std::to_string(stamp.device) + ":" + std::to_string(stamp.inode) + ":" + std::to_string(stamp.size) + ":" +
         std::to_string(stamp.modified_ns);
}

std::optional<file_grants::FileStamp> stamp_of_ledger_key(std::string_view key) {
  file_grants::FileStamp stamp;
  const char* at = key.data();
  const char* end = key.data() + key.size();
  auto number = [&](auto& out, bool last) {
    const auto [next, error] = std::from_chars(at, end, out);
    if (error != std::errc{} || next == at) return false;
    at = next;
    if (last) return at == end;
    if (at == end || *at != ':') return false;
    ++at;
    return true;
  };
  if (!number(stamp.device, false) || !number(stamp.inode, false) || !number(stamp.size, false) ||
      !number(stamp.modified_ns, true)) {
    return std::nullopt;
  }
  return stamp;
}

bool is_kept_status(const std::string& status) {
  return status == pending || status == uploading || status == interrupted || status == failed;
}

std::expected<std::unique_ptr<QueueDatabase>, std::string> QueueDatabase::open(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  bool set_aside = false;
  auto db = open_file(file);
  if (!db || !usable(db->get())) {
    db = std::unexpected(std::string());
    // Kept for a look, never read again; a new queue starts empty.
    for (const auto& part : database_files(file)) {
      if (fs::exists(part, ec)) stores::set_aside(part);
    }
    set_aside = true;
    db = open_file(file);
    if (!db) return std::unexpected(db.error());
    if (!usable(db->get())) return std::unexpected(std::string(sqlite3_errmsg(db->get())));
  }
  for (const auto& part : database_files(file)) set_owner_only(part);
  std::unique_ptr<QueueDatabase> queue(new QueueDatabase(std::move(*db)));
  queue->set_aside_ = set_aside;
  if (!queue->prepare()) return std::unexpected(std::string(sqlite3_errmsg(queue->db_.get())));
  return queue;
}

bool QueueDatabase::prepare() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT id, seq FROM queue", -1, &raw, nullptr) != SQLITE_OK) return false;
  StatementPtr ids(raw);
  while (sqlite3_step(ids.get()) == SQLITE_ROW) seq_of_[text_column(ids.get(), 0)] = sqlite3_column_int64(ids.get(), 1);
  return true;
}

sqlite3_stmt* QueueDatabase::statement(StatementPtr& slot, const char* sql) {
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    slot.reset(raw);
  }
  return slot.get();
}

void QueueDatabase::exec(const char* sql) { sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); }

void QueueDatabase::begin() {
  if (depth_++ == 0) exec("BEGIN");
}

void QueueDatabase::commit() {
  if (depth_ > 0 && --depth_ == 0) exec("COMMIT");
}

std::vector<KeptRow> QueueDatabase::select_rows(sqlite3_stmt* s) {
  std::vector<KeptRow> rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    KeptRow row;
    row.id = text_column(s, 1);
    row.owner = text_column(s, 2);
    row.patient_id = text_column(s, 3);
    row.patient_name = text_column(s, 4);
    row.name = text_column(s, 5);
    row.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 6));
    row.type = text_column(s, 7);
    row.status = text_column(s, 8);
    row.error = text_column(s, 9);
    row.added_at = sqlite3_column_int64(s, 10);
    if (sqlite3_column_type(s, 11) != SQLITE_NULL) row.started_at = sqlite3_column_int64(s, 11);
    row.was_in_flight = sqlite3_column_int(s, 12) != 0;
    row.grant = text_column(s, 13);
    row.file.path = text_column(s, 14);
    row.file.stamp.size = row.size;
    row.file.stamp.modified_ns = sqlite3_column_int64(s, 15);
    row.file.stamp.device = static_cast<std::uint64_t>(sqlite3_column_int64(s, 16));
    row.file.stamp.inode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 17));
    row.source = text_column(s, 18);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<KeptRow> QueueDatabase::all_rows() {
  const std::string sql = std::string("SELECT ") + row_columns + " FROM queue ORDER BY seq";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return {};
  StatementPtr s(raw);
  return select_rows(s.get());
}

std::vector<KeptRow> QueueDatabase::rows_of(const std::string& owner) {
  const std::string sql = std::string("SELECT ") + row_columns + " FROM queue WHERE owner = ? ORDER BY seq";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return {};
  StatementPtr s(raw);
  bind_text(s.get(), 1, owner);
  return select_rows(s.get());
}

void QueueDatabase::add(const std::vector<KeptRow>& rows) {
  sqlite3_stmt* s =
      statement(insert_,
                "INSERT INTO queue (id, owner, patient_id, patient_name, name, size, type, status, error, added_at, "
                "started_at, was_in_flight, grant_id, path, modified_ns, device, inode, source) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return;
  begin();
  for (const KeptRow& row : rows) {
    if (seq_of_.contains(row.id) || !is_kept_status(row.status)) continue;
    bind_text(s, 1, row.id);
    bind_text(s, 2, row.owner);
    bind_text(s, 3, row.patient_id);
    bind_text(s, 4, row.patient_name);
    bind_text(s, 5, row.name);
    sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(row.size));
    bind_text(s, 7, row.type);
    bind_text(s, 8, row.status);
    bind_text(s, 9, row.error);
    sqlite3_bind_int64(s, 10, row.added_at);
    if (row.started_at) sqlite3_bind_int64(s, 11, *row.started_at);
    sqlite3_bind_int(s, 12, row.was_in_flight ? 1 : 0);
    bind_text(s, 13, row.grant);
    bind_text(s, 14, row.file.path);
    sqlite3_bind_int64(s, 15, row.file.stamp.modified_ns);
    sqlite3_bind_int64(s, 16, static_cast<sqlite3_int64>(row.file.stamp.device));
    sqlite3_bind_int64(s, 17, static_cast<sqlite3_int64>(row.file.stamp.inode));
    if (!row.source.empty()) bind_text(s, 18, row.source);
    if (!run(s)) continue;
    seq_of_[row.id] = sqlite3_last_insert_rowid(db_.get());
    // In the same transaction as the row: a crash leaves both or neither, never a file queued and then sent
    // again after a restart, nor one ledgered and never queued.
    if (row.watched) write_ledger_row({row.file.stamp, row.file.path, row.owner, ledger_queued, row.added_at});
  }
  commit();
}

std::vector<WatchedFolder> QueueDatabase::watched_folders() {
  std::vector<WatchedFolder> folders;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT id, owner, path, name, added_at FROM watched_folders ORDER BY added_at", -1,
                         &raw, nullptr) != SQLITE_OK) {
    return folders;
  }
  StatementPtr s(raw);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    folders.push_back({text_column(s.get(), 0), text_column(s.get(), 1), text_column(s.get(), 2),
                       text_column(s.get(), 3), sqlite3_column_int64(s.get(), 4)});
  }
  return folders;
}

bool QueueDatabase::add_watched_folder(const WatchedFolder& folder) {
  sqlite3_stmt* s = statement(
      add_folder_, "INSERT OR REPLACE INTO watched_folders (id, owner, path, name, added_at) VALUES (?, ?, ?, ?, ?)");
  if (!s) return false;
  bind_text(s, 1, folder.id);
  bind_text(s, 2, folder.owner);
  bind_text(s, 3, folder.path);
  bind_text(s, 4, folder.name);
  sqlite3_bind_int64(s, 5, folder.added_at);
  return run(s);
}

void QueueDatabase::remove_watched_folder(const std::string& id) {
  sqlite3_stmt* s = statement(remove_folder_, "DELETE FROM watched_folders WHERE id = ?");
  if (!s) return;
  bind_text(s, 1, id);
  run(s);
}

bool QueueDatabase::in_ledger(const file_grants::FileStamp& stamp) {
  sqlite3_stmt* s = statement(
      ledger_find_, "SELECT 1 FROM watch_ledger WHERE device = ? AND inode = ? AND size = ? AND modified_ns = ?");
  if (!s) return false;
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(stamp.device));
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(stamp.inode));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(stamp.size));
  sqlite3_bind_int64(s, 4, stamp.modified_ns);
  const bool found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return found;
}

bool QueueDatabase::write_ledger_row(const LedgerRow& row) {
  sqlite3_stmt* s = statement(ledger_add_,
                              "INSERT OR REPLACE INTO watch_ledger (device, inode, size, modified_ns, path, owner, "
                              "outcome, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return false;
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(row.stamp.device));
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(row.stamp.inode));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(row.stamp.size));
  sqlite3_bind_int64(s, 4, row.stamp.modified_ns);
  bind_text(s, 5, row.path);
  bind_text(s, 6, row.owner);
  bind_text(s, 7, row.outcome);
  sqlite3_bind_int64(s, 8, row.at);
  return run(s);
}

void QueueDatabase::add_to_ledger(const std::vector<LedgerRow>& rows) {
  begin();
  for (const LedgerRow& row : rows) {
    if (row.outcome == ledger_queued || row.outcome == ledger_ignored || row.outcome == ledger_baseline) {
      write_ledger_row(row);
    }
  }
  commit();
}

void QueueDatabase::set_status(const std::vector<std::string>& ids, const std::string& status, const std::string& error,
                               std::optional<bool> was_in_flight) {
  if (!is_kept_status(status)) return;
  sqlite3_stmt* s = was_in_flight ? statement(set_status_flight_,
                                              "UPDATE queue SET status = ?, error = ?, was_in_flight = ? WHERE seq = ?")
                                  : statement(set_status_, "UPDATE queue SET status = ?, error = ? WHERE seq = ?");
  if (!s) return;
  begin();
  for (const auto& id : ids) {
    const auto it = seq_of_.find(id);
    if (it == seq_of_.end()) continue;
    int at = 1;
    bind_text(s, at++, status);
    bind_text(s, at++, status == failed ? error : std::string());
    if (was_in_flight) sqlite3_bind_int(s, at++, *was_in_flight ? 1 : 0);
    sqlite3_bind_int64(s, at, it->second);
    run(s);
  }
  commit();
}

void QueueDatabase::mark_started(const std::string& id, std::int64_t at) {
  const auto it = seq_of_.find(id);
  if (it == seq_of_.end()) return;
  sqlite3_stmt* s =
      statement(started_, "UPDATE queue SET status = 'uploading', started_at = coalesce(started_at, ?) WHERE seq = ?");
  if (!s) return;
  sqlite3_bind_int64(s, 1, at);
  sqlite3_bind_int64(s, 2, it->second);
  run(s);
}

void QueueDatabase::mark_unanswered(const std::string& id, bool body_sent) {
  const auto it = seq_of_.find(id);
  if (it == seq_of_.end()) return;
  sqlite3_stmt* s = statement(
      unanswered_, "UPDATE queue SET status = 'pending', was_in_flight = max(was_in_flight, ?) WHERE seq = ?");
  if (!s) return;
  sqlite3_bind_int(s, 1, body_sent ? 1 : 0);
  sqlite3_bind_int64(s, 2, it->second);
  run(s);
}

std::vector<std::string> QueueDatabase::remove(const std::vector<std::string>& ids) {
  std::vector<std::string> grants;
  sqlite3_stmt* s = statement(delete_, "DELETE FROM queue WHERE seq = ? RETURNING grant_id");
  if (!s) return grants;
  begin();
  for (const auto& id : ids) {
    const auto it = seq_of_.find(id);
    if (it == seq_of_.end()) continue;
    sqlite3_bind_int64(s, 1, it->second);
    while (sqlite3_step(s) == SQLITE_ROW) grants.push_back(text_column(s, 0));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    seq_of_.erase(it);
  }
  commit();
  return grants;
}

void QueueDatabase::seen(const std::string& owner, std::int64_t now) {
  sqlite3_stmt* s = statement(seen_, "INSERT OR REPLACE INTO owners (owner, last_seen) VALUES (?, ?)");
  if (!s) return;
  bind_text(s, 1, owner);
  sqlite3_bind_int64(s, 2, now);
  run(s);
}

std::vector<std::string> QueueDatabase::forget_absent_owners(std::int64_t now, std::chrono::milliseconds max_age) {
  begin();
  // Owners of kept rows or watched folders that this version has not seen yet (rows imported from an
  // earlier version) start their time now.
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_.get(),
                     "INSERT OR IGNORE INTO owners (owner, last_seen) SELECT owner, ? FROM queue UNION SELECT owner, ? "
                     "FROM watched_folders",
                     -1, &raw, nullptr);
  StatementPtr newcomers(raw);
  if (newcomers) {
    sqlite3_bind_int64(newcomers.get(), 1, now);
    sqlite3_bind_int64(newcomers.get(), 2, now);
    run(newcomers.get());
  }
  sqlite3_prepare_v2(db_.get(), "SELECT owner FROM owners WHERE last_seen < ?", -1, &raw, nullptr);
  StatementPtr gone(raw);
  std::vector<std::string> owners;
  if (gone) {
    sqlite3_bind_int64(gone.get(), 1, now - max_age.count());
    while (sqlite3_step(gone.get()) == SQLITE_ROW) owners.push_back(text_column(gone.get(), 0));
  }
  std::vector<std::string> ids;
  for (const auto& owner : owners) {
    for (auto& row : rows_of(owner)) ids.push_back(std::move(row.id));
  }
  std::vector<std::string> grants = remove(ids);
  // Their watched folders go too; the ledger stays, so a file sent once is never sent again by anyone.
  sqlite3_prepare_v2(db_.get(), "DELETE FROM watched_folders WHERE owner = ?", -1, &raw, nullptr);
  StatementPtr unwatch(raw);
  for (const auto& owner : owners) {
    if (!unwatch) break;
    bind_text(unwatch.get(), 1, owner);
    run(unwatch.get());
  }
  sqlite3_prepare_v2(db_.get(), "DELETE FROM owners WHERE last_seen < ?", -1, &raw, nullptr);
  StatementPtr forget(raw);
  if (forget) {
    sqlite3_bind_int64(forget.get(), 1, now - max_age.count());
    run(forget.get());
  }
  commit();
  return grants;
}

void QueueDatabase::import_json_files(const fs::path& queue_file, const fs::path& grants_file) {
  std::error_code ec;
  const bool have_queue = fs::exists(queue_file, ec);
  const bool have_grants = fs::exists(grants_file, ec);
  if (!have_queue && !have_grants) return;
  std::map<std::string, file_grants::Grant, std::less<>> grants;
  if (have_grants) {
    if (auto read = file_grants::read_grant_file(grants_file)) grants = std::move(*read);
  }
  std::vector<KeptRow> rows;
  if (have_queue) {
    auto store = stores::read_store_file(queue_file);
    const Json* list = nullptr;
    if (store && store->contains("queue")) {
      const Json& queue = (*store)["queue"];
      if (queue.is_object() && queue.value("version", Json()) == 1 && queue.contains("rows") &&
          queue["rows"].is_array()) {
        list = &queue["rows"];
      }
    }
    for (const Json& item : list ? *list : Json::array()) {
      if (!item.is_object()) continue;
      auto text = [&item](const char* key) {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      KeptRow row;
      row.id = text("id");
      row.owner = text("owner");
      row.patient_id = text("patientId");
      row.patient_name = text("patientName");
      row.grant = text("grant");
      row.name = text("name");
      row.type = text("type");
      row.status = text("status");
      row.error = text("error");
      const auto grant = grants.find(row.grant);
      if (row.id.empty() || row.owner.empty() || row.patient_id.empty() || grant == grants.end() ||
          !is_kept_status(row.status) || !item.contains("size") || !item["size"].is_number_unsigned()) {
        continue;
      }
      row.size = item["size"].get<std::uint64_t>();
      if (row.size != grant->second.stamp.size) continue;
      row.file = grant->second;
      // Whole milliseconds only: a number such as 1e300 has no int64 value, and converting it is undefined.
      if (item.contains("startedAt") && item["startedAt"].is_number_integer()) {
        row.started_at = item["startedAt"].get<std::int64_t>();
      }
      row.added_at = row.started_at.value_or(0);
      row.was_in_flight = item.value("wasInFlight", Json(false)) == true;
      rows.push_back(std::move(row));
    }
  }
  add(rows);
  for (const fs::path& file : {queue_file, grants_file}) {
    if (fs::exists(file, ec)) fs::rename(file, fs::path(file.string() + ".imported"), ec);
  }
}

}  // namespace tarnwick::upload_queue
