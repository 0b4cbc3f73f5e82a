#include "upload_queue/sent_instances.hpp"

#include <set>

namespace tarnwick::upload_queue {

namespace {

// WITHOUT ROWID keyed by patient and UID: the check before an upload looks up a whole series at once.
constexpr const char* schema = R"SQL(
CREATE TABLE IF NOT EXISTS sent_instances (
  patient_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  record_id TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  sent_at INTEGER NOT NULL,
  PRIMARY KEY (patient_id, uid)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sent_instances_by_record ON sent_instances (patient_id, record_id);
)SQL";

constexpr const char* columns = "uid, record_id, name, size, sent_at";

std::string text_at(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

int bind(sqlite3_stmt* s, int index, const std::string& text) {
  return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Resets the statement for its next use, whatever happened to it.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

std::string SentInstances::failure(const char* what) const {
  return std::string("The instances sent could not be ") + what + ": " + sqlite3_errmsg(db_);
}

std::expected<std::unique_ptr<SentInstances>, std::string> SentInstances::open(sqlite3* db) {
  std::unique_ptr<SentInstances> made(new SentInstances(db));
  const auto prepare = [&](StatementPtr& slot, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    slot.reset(raw);
    return rc == SQLITE_OK;
  };
  StatementPtr exists;
  if (!prepare(exists, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sent_instances'")) {
    return std::unexpected(made->failure("read"));
  }
  const int found = sqlite3_step(exists.get());
  if (found != SQLITE_ROW && found != SQLITE_DONE) return std::unexpected(made->failure("read"));
  exists.reset();
  if (found == SQLITE_DONE) {
    // Made in the database file itself, as the queue's own tables are before the log is switched on: a file
    // set aside later holds what it held when it was set aside.
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(made->failure("kept"));
    }
  }
  if (!prepare(made->by_uid_,
               std::string("SELECT ") + columns + " FROM sent_instances WHERE patient_id = ?1 AND uid = ?2") ||
      !prepare(made->by_record_,
               std::string("SELECT ") + columns + " FROM sent_instances WHERE patient_id = ?1 AND record_id = ?2") ||
      !prepare(made->insert_,
               "INSERT OR REPLACE INTO sent_instances (patient_id, uid, record_id, name, size, sent_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")) {
    return std::unexpected(made->failure("read"));
  }
  return made;
}

std::expected<std::vector<SentInstance>, std::string> SentInstances::find(const std::string& patient_id,
                                                                          const std::vector<std::string>& uids,
                                                                          const std::vector<std::string>& record_ids) {
  std::vector<SentInstance> found;
  std::set<std::string> seen;
  const auto look = [&](sqlite3_stmt* s, const std::string& key) -> bool {
    if (key.empty()) return true;
    Reset reset{s};
    if (bind(s, 1, patient_id) != SQLITE_OK || bind(s, 2, key) != SQLITE_OK) return false;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      SentInstance instance{text_at(s, 0), text_at(s, 1), text_at(s, 2),
                            static_cast<std::uint64_t>(sqlite3_column_int64(s, 3)), sqlite3_column_int64(s, 4)};
      if (seen.insert(instance.uid).second) found.push_back(std::move(instance));
    }
  };
  for (const auto& uid : uids) {
    if (!look(by_uid_.get(), uid)) return std::unexpected(failure("read"));
  }
  for (const auto& record : record_ids) {
    if (!look(by_record_.get(), record)) return std::unexpected(failure("read"));
  }
  return found;
}

std::expected<void, std::string> SentInstances::remember(const std::string& patient_id,
                                                         const std::vector<SentInstance>& sent) {
  if (sent.empty()) return {};
  if (sqlite3_exec(db_, "SAVEPOINT remember_sent", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(failure("kept"));
  }
  sqlite3_stmt* s = insert_.get();
  for (const SentInstance& instance : sent) {
    if (instance.uid.empty()) continue;
    Reset reset{s};
    const bool bound = bind(s, 1, patient_id) == SQLITE_OK && bind(s, 2, instance.uid) == SQLITE_OK &&
                       bind(s, 3, instance.record_id) == SQLITE_OK && bind(s, 4, instance.name) == SQLITE_OK &&
                       sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(instance.size)) == SQLITE_OK &&
                       sqlite3_bind_int64(s, 6, instance.sent_at) == SQLITE_OK;
    if (!bound || sqlite3_step(s) != SQLITE_DONE) {
      std::string text = failure("kept");
      sqlite3_exec(db_, "ROLLBACK TO remember_sent; RELEASE remember_sent", nullptr, nullptr, nullptr);
      return std::unexpected(std::move(text));
    }
  }
  if (sqlite3_exec(db_, "RELEASE remember_sent", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = failure("kept");
    sqlite3_exec(db_, "ROLLBACK TO remember_sent; RELEASE remember_sent", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace tarnwick::upload_queue
