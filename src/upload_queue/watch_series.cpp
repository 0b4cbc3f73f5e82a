// The decisions users made for whole DICOM series waiting for a patient, kept so that a file of the series
// that comes later (or is found again after a restart) follows the decision instead of waiting again.
#include <sqlite3.h>

#include "upload_queue/queue_database.hpp"

namespace tarnwick::upload_queue {

namespace {

std::string text_at(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

DbError error_of(sqlite3* db, int code) { return db_error(code, sqlite3_errmsg(db)); }

}  // namespace

DbResult<void> QueueDatabase::add_series_decision(const SeriesDecision& decision) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(),
                              "INSERT OR REPLACE INTO watch_series (owner, study_uid, series_uid, patient, at) "
                              "VALUES (?, ?, ?, ?, ?)",
                              -1, &raw, nullptr);
  StatementPtr s(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  int at = 1;
  for (const std::string* text : {&decision.owner, &decision.study_uid, &decision.series_uid, &decision.patient}) {
    rc = sqlite3_bind_text(s.get(), at++, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  }
  rc = sqlite3_bind_int64(s.get(), at, decision.at);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) return std::unexpected(error_of(db_.get(), rc));
  return {};
}

DbResult<std::vector<SeriesDecision>> QueueDatabase::series_decisions(const std::string& owner) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(),
                              "SELECT study_uid, series_uid, patient, at FROM watch_series WHERE owner = ? ORDER BY at",
                              -1, &raw, nullptr);
  StatementPtr s(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  rc = sqlite3_bind_text(s.get(), 1, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  std::vector<SeriesDecision> decisions;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    decisions.push_back(
        {owner, text_at(s.get(), 0), text_at(s.get(), 1), text_at(s.get(), 2), sqlite3_column_int64(s.get(), 3)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(error_of(db_.get(), rc));
  return decisions;
}

}  // namespace tarnwick::upload_queue
