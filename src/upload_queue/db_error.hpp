// The one error of the upload queue's database: what SQLite answered, kept with its code, and the texts the
// user reads for it. A write that did not happen is always one of these, never a silent success.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::upload_queue {

struct DbError {
  int code = 0;        // SQLite's extended result code (SQLITE_FULL, SQLITE_IOERR_FSYNC, ...)
  std::string detail;  // SQLite's own message: for tests and the console, never shown to the user alone

  // Whether the same write may succeed later unchanged: a full disk, an I/O error, a lock held by
  // another program, a file that could not be opened. Other errors (a row the database refuses) will fail
  // the same way every time.
  bool transient() const;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

// An error made from a result code (and SQLite's message for it, when there is one).
DbError db_error(int code, std::string_view detail = {});
// What was wrong, in the user's words: "the disk is full", "the disk could not be written", ...
std::string cause_text(const DbError& error);
// The failure text of a command whose write did not happen:
// "The upload queue could not be saved: the disk is full".
std::string queue_failure_text(const DbError& error);
// The same for the watched folders and their ledger: "The watched folders could not be saved: ...".
std::string watch_failure_text(const DbError& error);
// The short form the bar above the queue shows: "Not saved: the disk is full".
std::string not_saved_text(const DbError& error);

}  // namespace tarnwick::upload_queue
