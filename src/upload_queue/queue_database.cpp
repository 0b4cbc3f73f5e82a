#include "upload_queue/queue_database.hpp"

#include <sys/stat.h>

#include <system_error>

#include "stores/store_file.hpp"
#include "upload_queue/statements.hpp"

namespace tarnwick::upload_queue {

namespace fs = std::filesystem;
using statements::Binder;
using statements::clear;
using statements::error_of;
using statements::prepare_once;
using statements::text_column;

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

// Whether the run before ended as it should: a row is written at a clean exit and deleted at the start of
// each run, so a crash, a kill or a power cut leaves the table empty.
constexpr const char* run_state_table = "CREATE TABLE IF NOT EXISTS run_state (clean_exit INTEGER NOT NULL)";

// The decisions users made for whole series waiting for a patient (watch_series.cpp); added after the
// first version too, beside its tables.
constexpr const char* series_table = R"SQL(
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

void set_owner_only(const fs::path& file) {
  if (fs::exists(file)) ::chmod(file.c_str(), 0600);
}

// The database and the files SQLite keeps beside it.
std::vector<fs::path> database_files(const fs::path& file) {
  return {file, fs::path(file.string() + "-wal"), fs::path(file.string() + "-shm"),
          fs::path(file.string() + "-journal")};
}

DbResult<SqlitePtr> open_file(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
  sqlite3_extended_result_codes(db.get(), 1);
  // Another process (a second start that lost the race for the single instance) may hold it briefly.
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

// Not this queue: a file of another schema version or without the columns this version reads.
constexpr int not_this_queue = SQLITE_NOTADB;

// Whether the open file is this queue, readable and whole, and ready for use (the schema made if new).
// A transient error (a full disk, say) is not a verdict on the file: the caller must not set it aside.
DbResult<void> usable(sqlite3* db) {
  auto exec = [db](const char* sql) -> DbResult<void> {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
    return {};
  };
  auto prepared = [db](const char* sql) -> DbResult<StatementPtr> {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    StatementPtr s(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
    return s;
  };
  auto version = prepared("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (const int rc = sqlite3_step(version->get()); rc != SQLITE_ROW) return std::unexpected(error_of(db, rc));
  const int found = sqlite3_column_int(version->get(), 0);
  version->reset();
  if (found != 0 && found != schema_version) {
    return std::unexpected(db_error(not_this_queue, "schema version " + std::to_string(found)));
  }
  if (found == 0) {
    if (auto made = exec(schema); !made) return made;
    // Written once, after the tables: the version says the tables are there.
    if (auto made = exec(("PRAGMA user_version = " + std::to_string(schema_version)).c_str()); !made) return made;
  }
  // Added after the first version, beside its tables; an older build never looks at it.
  if (auto made = exec(run_state_table); !made) return made;
  if (auto made = exec(series_table); !made) return made;
  for (const char* check : schema_checks) {
    auto s = prepared(check);
    if (!s) {
      // A missing table or column is another queue; a failed read is not a verdict.
      return std::unexpected(s.error().code == SQLITE_ERROR ? db_error(not_this_queue, s.error().detail) : s.error());
    }
  }
  auto check = prepared("PRAGMA quick_check");
  if (!check) return std::unexpected(check.error());
  if (const int rc = sqlite3_step(check->get()); rc != SQLITE_ROW) return std::unexpected(error_of(db, rc));
  if (text_column(check->get(), 0) != "ok") {
    return std::unexpected(db_error(SQLITE_CORRUPT, "quick_check: " + text_column(check->get(), 0)));
  }
  check->reset();
  // Each transaction says how far its commit must reach (Durability); until one does, commits go into
  // the log only.
  if (auto wal = exec("PRAGMA journal_mode = WAL"); !wal) return wal;
  return exec("PRAGMA synchronous = NORMAL");
}

// Whether the failure says the file is not this queue (and should be set aside), rather than that it
// cannot be used now.
bool unreadable(const DbError& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

bool is_kept_status(const std::string& status) {
  return status == pending || status == uploading || status == interrupted || status == failed;
}

DbResult<std::unique_ptr<QueueDatabase>> QueueDatabase::open(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  bool set_aside = false;
  auto db = open_file(file);
  DbResult<void> ready = db ? usable(db->get()) : DbResult<void>(std::unexpected(db.error()));
  if (!ready) {
    // A file that cannot be opened or written now still holds the queue: it stays, and the open fails.
    if (!unreadable(ready.error())) return std::unexpected(ready.error());
    db = std::unexpected(ready.error());
    // Kept for a look, never read again; a new queue starts empty.
    for (const auto& part : database_files(file)) {
      if (fs::exists(part, ec)) stores::set_aside(part);
    }
    set_aside = true;
    db = open_file(file);
    if (!db) return std::unexpected(db.error());
    if (auto made = usable(db->get()); !made) return std::unexpected(made.error());
  }
  for (const auto& part : database_files(file)) set_owner_only(part);
  std::unique_ptr<QueueDatabase> queue(new QueueDatabase(std::move(*db)));
  queue->set_aside_ = set_aside;
  if (auto prepared = queue->prepare(); !prepared) return std::unexpected(prepared.error());
  return queue;
}

DbResult<void> QueueDatabase::prepare() {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), "SELECT id, seq FROM queue", -1, &raw, nullptr);
  StatementPtr ids(raw);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(rc));
  while ((rc = sqlite3_step(ids.get())) == SQLITE_ROW) {
    seq_of_[text_column(ids.get(), 0)] = sqlite3_column_int64(ids.get(), 1);
  }
  if (rc != SQLITE_DONE) return std::unexpected(failure_of(rc));
  rc = sqlite3_prepare_v2(db_.get(), "SELECT count(*) FROM run_state WHERE clean_exit", -1, &raw, nullptr);
  StatementPtr clean(raw);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(rc));
  if ((rc = sqlite3_step(clean.get())) != SQLITE_ROW) return std::unexpected(failure_of(rc));
  previous_run_clean_ = sqlite3_column_int(clean.get(), 0) > 0;
  return {};
}

DbError QueueDatabase::failure_of(int code) {
  DbError error = error_of(db_.get(), code);
  if (depth_ > 0) give_up(error);
  return error;
}

void QueueDatabase::give_up(const DbError& error) {
  if (doomed_) return;
  doomed_ = error;
  // A failed statement may have rolled back only itself, or the whole transaction (SQLITE_FULL can do
  // either): what is left of it goes now, so nothing later runs outside a transaction it thinks it is in.
  if (!sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (it->second) {
      seq_of_[it->first] = *it->second;
    } else {
      seq_of_.erase(it->first);
    }
  }
  undo_.clear();
}

void QueueDatabase::set_seq(const std::string& id, std::optional<std::int64_t> seq) {
  const auto it = seq_of_.find(id);
  if (depth_ > 0) undo_.emplace_back(id, it == seq_of_.end() ? std::nullopt : std::optional(it->second));
  if (seq) {
    seq_of_[id] = *seq;
  } else if (it != seq_of_.end()) {
    seq_of_.erase(it);
  }
}

DbResult<sqlite3_stmt*> QueueDatabase::statement(StatementPtr& slot, const char* sql) {
  if (doomed_) return std::unexpected(*doomed_);
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    slot.reset(raw);
    if (rc != SQLITE_OK) return std::unexpected(failure_of(rc));
  }
  return slot.get();
}

// Runs a prepared, bound statement to its end and makes it ready for the next use.
DbResult<void> QueueDatabase::run(sqlite3_stmt* s) {
  int rc;
  do {
    rc = sqlite3_step(s);
  } while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) {
    DbError error = failure_of(rc);
    clear(s);
    return std::unexpected(std::move(error));
  }
  clear(s);
  return {};
}

DbResult<void> QueueDatabase::run(sqlite3_stmt* s, int bound) {
  if (bound != SQLITE_OK) {
    DbError error = failure_of(bound);
    clear(s);
    return std::unexpected(std::move(error));
  }
  return run(s);
}

DbResult<void> QueueDatabase::exec(const char* sql) {
  if (doomed_) return std::unexpected(*doomed_);
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(rc));
  return {};
}

DbResult<void> QueueDatabase::begin(Durability durability) {
  if (depth_ > 0) {
    ++depth_;
    if (doomed_) return std::unexpected(*doomed_);
    return {};
  }
  // A transaction an earlier failure left open (its ROLLBACK failed too) goes before a new one starts.
  if (!sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  // The level can be set between transactions only.
  if (auto level = exec(durability == Durability::full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
      !level) {
    return level;
  }
  if (auto begun = exec("BEGIN"); !begun) return begun;
  depth_ = 1;
  doomed_.reset();
  undo_.clear();
  return {};
}

DbResult<void> QueueDatabase::commit() {
  if (depth_ == 0) return {};
  if (--depth_ > 0) {
    if (doomed_) return std::unexpected(*doomed_);
    return {};
  }
  if (doomed_) {
    DbError error = std::move(*doomed_);
    doomed_.reset();
    return std::unexpected(std::move(error));
  }
  // Counted as open until COMMIT has answered: a failed one gives up the whole transaction.
  depth_ = 1;
  const int rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = failure_of(rc);
    depth_ = 0;
    doomed_.reset();
    return std::unexpected(std::move(error));
  }
  depth_ = 0;
  undo_.clear();
  return {};
}

template <typename T, typename Body>
DbResult<T> QueueDatabase::in_transaction(Durability durability, Body&& body) {
  if (auto begun = begin(durability); !begun) {
    commit();  // keeps the nesting count: the begin was counted
    return std::unexpected(begun.error());
  }
  DbResult<T> result = body();
  if (!result && depth_ > 0) give_up(result.error());
  auto committed = commit();
  if (!result) return result;
  if (!committed) return std::unexpected(committed.error());
  return result;
}

DbResult<void> QueueDatabase::transaction(Durability durability, const std::function<DbResult<void>()>& body) {
  return in_transaction<void>(durability, body);
}

DbResult<void> QueueDatabase::mark_running() {
  return in_transaction<void>(Durability::full, [&] { return exec("DELETE FROM run_state"); });
}

DbResult<void> QueueDatabase::mark_clean_exit() {
  return in_transaction<void>(Durability::full, [&]() -> DbResult<void> {
    if (auto cleared = exec("DELETE FROM run_state"); !cleared) return cleared;
    return exec("INSERT INTO run_state (clean_exit) VALUES (1)");
  });
}

DbResult<std::vector<KeptRow>> QueueDatabase::select_rows(sqlite3_stmt* s) {
  std::vector<KeptRow> rows;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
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
  if (rc != SQLITE_DONE) return std::unexpected(failure_of(rc));
  return rows;
}

DbResult<std::vector<KeptRow>> QueueDatabase::all_rows() {
  auto s = prepare_once(db_.get(), std::string("SELECT ") + row_columns + " FROM queue ORDER BY seq");
  if (!s) return std::unexpected(s.error());
  return select_rows(s->get());
}

DbResult<std::vector<KeptRow>> QueueDatabase::rows_of(const std::string& owner) {
  auto s = prepare_once(db_.get(), std::string("SELECT ") + row_columns + " FROM queue WHERE owner = ? ORDER BY seq");
  if (!s) return std::unexpected(s.error());
  if (const int rc = Binder(s->get()).text(1, owner).code(); rc != SQLITE_OK) return std::unexpected(failure_of(rc));
  return select_rows(s->get());
}

DbResult<void> QueueDatabase::add(const std::vector<KeptRow>& rows, Durability durability) {
  return in_transaction<void>(durability, [&]() -> DbResult<void> {
    auto s = statement(insert_,
                       "INSERT INTO queue (id, owner, patient_id, patient_name, name, size, type, status, error, "
                       "added_at, started_at, was_in_flight, grant_id, path, modified_ns, device, inode, source) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    for (const KeptRow& row : rows) {
      if (seq_of_.contains(row.id) || !is_kept_status(row.status)) continue;
      Binder bind(*s);
      bind.text(1, row.id)
          .text(2, row.owner)
          .text(3, row.patient_id)
          .text(4, row.patient_name)
          .text(5, row.name)
          .unsigned_number(6, row.size)
          .text(7, row.type)
          .text(8, row.status)
          .text(9, row.error)
          .number(10, row.added_at)
          .number(12, row.was_in_flight ? 1 : 0)
          .text(13, row.grant)
          .text(14, row.file.path)
          .number(15, row.file.stamp.modified_ns)
          .unsigned_number(16, row.file.stamp.device)
          .unsigned_number(17, row.file.stamp.inode);
      if (row.started_at) bind.number(11, *row.started_at);
      if (!row.source.empty()) bind.text(18, row.source);
      if (bind.code() != SQLITE_OK) {
        DbError error = failure_of(bind.code());
        clear(*s);
        return std::unexpected(std::move(error));
      }
      if (auto inserted = run(*s); !inserted) return inserted;
      set_seq(row.id, sqlite3_last_insert_rowid(db_.get()));
      // In the same transaction as the row: a crash leaves both or neither, never a file queued and then
      // sent again after a restart, nor one ledgered and never queued.
      if (row.watched) {
        if (auto ledgered = write_ledger_row({row.file.stamp, row.file.path, row.owner, ledger_queued, row.added_at});
            !ledgered) {
          return ledgered;
        }
      }
    }
    return {};
  });
}

DbResult<void> QueueDatabase::set_status(const std::vector<std::string>& ids, const std::string& status,
                                         const std::string& error, std::optional<bool> was_in_flight) {
  if (!is_kept_status(status)) return {};
  return in_transaction<void>(Durability::normal, [&]() -> DbResult<void> {
    auto s = was_in_flight ? statement(set_status_flight_,
                                       "UPDATE queue SET status = ?, error = ?, was_in_flight = ? WHERE seq = ?")
                           : statement(set_status_, "UPDATE queue SET status = ?, error = ? WHERE seq = ?");
    if (!s) return std::unexpected(s.error());
    for (const auto& id : ids) {
      const auto it = seq_of_.find(id);
      if (it == seq_of_.end()) continue;
      Binder bind(*s);
      bind.text(1, status).text(2, status == failed ? error : std::string());
      if (was_in_flight) bind.number(3, *was_in_flight ? 1 : 0);
      bind.number(was_in_flight ? 4 : 3, it->second);
      if (bind.code() != SQLITE_OK) {
        DbError failure = failure_of(bind.code());
        clear(*s);
        return std::unexpected(std::move(failure));
      }
      if (auto changed = run(*s); !changed) return changed;
    }
    return {};
  });
}

DbResult<void> QueueDatabase::mark_started(const std::string& id, std::int64_t at) {
  const auto it = seq_of_.find(id);
  if (it == seq_of_.end()) return {};
  const std::int64_t seq = it->second;
  return in_transaction<void>(Durability::normal, [&]() -> DbResult<void> {
    auto s = statement(started_,
                       "UPDATE queue SET status = 'uploading', started_at = coalesce(started_at, ?) WHERE seq = ?");
    if (!s) return std::unexpected(s.error());
    return run(*s, Binder(*s).number(1, at).number(2, seq).code());
  });
}

DbResult<void> QueueDatabase::mark_unanswered(const std::string& id, bool body_sent) {
  const auto it = seq_of_.find(id);
  if (it == seq_of_.end()) return {};
  const std::int64_t seq = it->second;
  return in_transaction<void>(Durability::normal, [&]() -> DbResult<void> {
    auto s = statement(unanswered_,
                       "UPDATE queue SET status = 'pending', was_in_flight = max(was_in_flight, ?) WHERE seq = ?");
    if (!s) return std::unexpected(s.error());
    return run(*s, Binder(*s).number(1, body_sent ? 1 : 0).number(2, seq).code());
  });
}

DbResult<bool> QueueDatabase::stored_whole(const std::string& id, std::uint64_t stored) {
  const auto it = seq_of_.find(id);
  if (it == seq_of_.end()) return true;
  auto s = prepare_once(db_.get(), "SELECT size FROM queue WHERE seq = ?");
  if (!s) return std::unexpected(s.error());
  if (const int rc = Binder(s->get()).number(1, it->second).code(); rc != SQLITE_OK)
    return std::unexpected(failure_of(rc));
  const int rc = sqlite3_step(s->get());
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return std::unexpected(failure_of(rc));
  return stored >= static_cast<std::uint64_t>(sqlite3_column_int64(s->get(), 0));
}

DbResult<std::vector<std::string>> QueueDatabase::remove(const std::vector<std::string>& ids) {
  return in_transaction<std::vector<std::string>>(Durability::normal, [&]() -> DbResult<std::vector<std::string>> {
    std::vector<std::string> grants;
    auto s = statement(delete_, "DELETE FROM queue WHERE seq = ? RETURNING grant_id");
    if (!s) return std::unexpected(s.error());
    for (const auto& id : ids) {
      const auto it = seq_of_.find(id);
      if (it == seq_of_.end()) continue;
      int rc = Binder(*s).number(1, it->second).code();
      while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(*s);
        if (rc == SQLITE_ROW) grants.push_back(text_column(*s, 0));
      }
      if (rc != SQLITE_DONE) {
        DbError error = failure_of(rc);
        clear(*s);
        return std::unexpected(std::move(error));
      }
      clear(*s);
      set_seq(id, std::nullopt);
    }
    return grants;
  });
}

DbResult<void> QueueDatabase::seen(const std::string& owner, std::int64_t now) {
  return in_transaction<void>(Durability::normal, [&]() -> DbResult<void> {
    auto s = statement(seen_, "INSERT OR REPLACE INTO owners (owner, last_seen) VALUES (?, ?)");
    if (!s) return std::unexpected(s.error());
    return run(*s, Binder(*s).text(1, owner).number(2, now).code());
  });
}

DbResult<std::vector<std::string>> QueueDatabase::forget_absent_owners(std::int64_t now,
                                                                       std::chrono::milliseconds max_age) {
  using Grants = std::vector<std::string>;
  return in_transaction<Grants>(Durability::normal, [&]() -> DbResult<Grants> {
    // Owners of kept rows or watched folders that this version has not seen yet (rows imported from an
    // earlier version) start their time now.
    auto once = [&](const char* sql) -> DbResult<StatementPtr> {
      auto s = prepare_once(db_.get(), sql);
      if (!s) give_up(s.error());
      return s;
    };
    auto newcomers = once(
        "INSERT OR IGNORE INTO owners (owner, last_seen) SELECT owner, ? FROM queue UNION SELECT owner, ? FROM "
        "watched_folders");
    if (!newcomers) return std::unexpected(newcomers.error());
    if (const int rc = Binder(newcomers->get()).number(1, now).number(2, now).code(); rc != SQLITE_OK) {
      return std::unexpected(failure_of(rc));
    }
    if (auto added = run(newcomers->get()); !added) return std::unexpected(added.error());
    auto gone = once("SELECT owner FROM owners WHERE last_seen < ?");
    if (!gone) return std::unexpected(gone.error());
    if (const int rc = Binder(gone->get()).number(1, now - max_age.count()).code(); rc != SQLITE_OK) {
      return std::unexpected(failure_of(rc));
    }
    std::vector<std::string> owners;
    int rc;
    while ((rc = sqlite3_step(gone->get())) == SQLITE_ROW) owners.push_back(text_column(gone->get(), 0));
    if (rc != SQLITE_DONE) return std::unexpected(failure_of(rc));
    std::vector<std::string> ids;
    for (const auto& owner : owners) {
      auto rows = rows_of(owner);
      if (!rows) return std::unexpected(rows.error());
      for (auto& row : *rows) ids.push_back(std::move(row.id));
    }
    auto grants = remove(ids);
    if (!grants) return grants;
    // Their watched folders go too; the ledger stays, so a file sent once is never sent again by anyone.
    auto unwatch = once("DELETE FROM watched_folders WHERE owner = ?");
    if (!unwatch) return std::unexpected(unwatch.error());
    for (const auto& owner : owners) {
      if (const int bound = Binder(unwatch->get()).text(1, owner).code(); bound != SQLITE_OK) {
        return std::unexpected(failure_of(bound));
      }
      if (auto removed = run(unwatch->get()); !removed) return std::unexpected(removed.error());
    }
    auto forget = once("DELETE FROM owners WHERE last_seen < ?");
    if (!forget) return std::unexpected(forget.error());
    if (const int bound = Binder(forget->get()).number(1, now - max_age.count()).code(); bound != SQLITE_OK) {
      return std::unexpected(failure_of(bound));
    }
    if (auto removed = run(forget->get()); !removed) return std::unexpected(removed.error());
    return grants;
  });
}

}  // namespace tarnwick::upload_queue
