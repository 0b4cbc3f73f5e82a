// The small pieces every statement of the queue's database uses, shared by the files that make up
// QueueDatabase (the queue, the watch ledger, the import of the old files). Internal to upload_queue/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "upload_queue/queue_database.hpp"

namespace tarnwick::upload_queue::statements {

inline std::string text_column(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Binds a statement's parameters, keeping the first failure: one check after all of them.
class Binder {
 public:
  explicit Binder(sqlite3_stmt* s) : s_(s) {}
  Binder& text(int index, const std::string& text) {
    return keep(sqlite3_bind_text(s_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  Binder& number(int index, std::int64_t value) { return keep(sqlite3_bind_int64(s_, index, value)); }
  Binder& unsigned_number(int index, std::uint64_t value) { return number(index, static_cast<std::int64_t>(value)); }
  int code() const { return rc_; }

 private:
  Binder& keep(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
  }
  sqlite3_stmt* s_;
  int rc_ = SQLITE_OK;
};

// A statement made ready again after a failed bind or step, so the next use starts clean.
inline void clear(sqlite3_stmt* s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

inline DbError error_of(sqlite3* db, int rc) {
  return db_error(rc, db && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

inline DbResult<StatementPtr> prepare_once(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  StatementPtr s(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  return s;
}

}  // namespace tarnwick::upload_queue::statements
