// The kept upload queue on disk: an SQLite database in the host's state folder, one row per queued file,
// each row holding the grant of its file (path, size, modification time, device and inode). Rows belong to
// the user who queued them. A change costs what it changes: adding a drop is one transaction, a status
// change one statement, and a row's completion deletes the row, and with it its grant, in one statement.
//
// The same database keeps the folders users watch and the ledger of every watched file that was queued or
// ignored, so a file's ledger row and its queue row are written in one transaction.
//
// One class, in a file per job: the queue and the transactions in queue_database.cpp, the watched folders
// and the ledger in watch_ledger.cpp, the series decisions in watch_series.cpp, the one-time import of the
// earlier versions' JSON files in json_import.cpp.
//
// Not thread-safe: one thread (the upload queue's worker) owns an open database.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_grants/grants.hpp"
#include "upload_queue/db_error.hpp"
#include "upload_queue/watch_records.hpp"

namespace tarnwick::upload_queue {

// Statuses a kept row can have. A row that was "pending" or "uploading" when the app stopped comes back to
// its owner as interrupted; the page decides that, the file keeps what it knew.
inline constexpr const char* pending = "pending";
inline constexpr const char* uploading = "uploading";
inline constexpr const char* interrupted = "interrupted";
inline constexpr const char* failed = "error";
bool is_kept_status(const std::string& status);

struct KeptRow {
  std::string id;
  std::string owner;  // lower-cased e-mail address
  std::string patient_id;
  std::string patient_name;
  std::string name;
  std::uint64_t size = 0;
  std::string type;
  std::string status;
  std::string error;                       // with status "error"
  std::int64_t added_at = 0;               // ms since the epoch
  std::optional<std::int64_t> started_at;  // when its first try began
  bool was_in_flight = false;              // the service may hold it already
  std::string grant;
  file_grants::Grant file;
  std::string source;    // the watched folder's name, for a file found there; empty otherwise
  bool watched = false;  // found in a watched folder: queued with its ledger row
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// How far a transaction's commit must reach before it answers. `full`: onto the disk itself (an fsync of the
// log), so that what the user was shown as kept survives a power cut. `normal`: into the log only; a crash of
// the app loses nothing, a power cut may take the last such commits back (and a start after an unclean end
// looks up every kept row on the service before it is sent again). Chosen by the outermost transaction.
enum class Durability { full, normal };

class QueueDatabase {
 public:
  // Opens the database at `file`, making it (and its folder, owner-only) when it is not there. A file that
  // cannot be read as this queue (damaged, another schema) is moved aside as "<file>.unreadable" and a new
  // one is made; `set_aside` then says so. A file that cannot be opened or written now (a full disk, an I/O
  // error, a lock) is left as it is and the open fails: it holds rows that must not be thrown away.
  static DbResult<std::unique_ptr<QueueDatabase>> open(const std::filesystem::path& file);

  bool set_aside() const { return set_aside_; }
  // Whether the run before this one ended as it should (mark_clean_exit was written), so every mark it
  // wrote is there. False after a crash, a kill or a power cut, and for a new database.
  bool previous_run_clean() const { return previous_run_clean_; }
  // The run has started: a later start finds no clean exit unless mark_clean_exit is written. Durable.
  DbResult<void> mark_running();
  // The run ends as it should, everything written. Durable.
  DbResult<void> mark_clean_exit();
  // For the tables kept in files of their own on the same database (sent_instances.hpp).
  sqlite3* handle() const { return db_.get(); }

  // Every kept row, in queue order; the upload queue loads their grants into the grant table at start.
  DbResult<std::vector<KeptRow>> all_rows();
  // The owner's rows, in queue order.
  DbResult<std::vector<KeptRow>> rows_of(const std::string& owner);
  // Whether a row of this id is kept (rows written only, not ones whose transaction failed).
  bool has_row(const std::string& id) const { return seq_of_.contains(id); }

  // One transaction for the whole list, the ledger rows of watched files included. Rows whose id is kept
  // already are left as they are. Durable by default: a drop shown as queued must survive a power cut.
  DbResult<void> add(const std::vector<KeptRow>& rows, Durability durability = Durability::full);
  // One statement. `error` only with status "error"; `was_in_flight` unchanged when absent.
  DbResult<void> set_status(const std::vector<std::string>& ids, const std::string& status, const std::string& error,
                            std::optional<bool> was_in_flight);
  DbResult<void> mark_started(const std::string& id, std::int64_t at);
  // A try ended without the file being stored for sure: it waits again, and whether the service may hold it
  // (the whole body went out) is remembered for the look on the service before it is sent again.
  DbResult<void> mark_unanswered(const std::string& id, bool body_sent);
  // Whether `stored` bytes are the whole of the row's file (true for a row not kept).
  DbResult<bool> stored_whole(const std::string& id, std::uint64_t stored);
  // Deletes the rows, their grants with them. Answers the grant ids that went.
  DbResult<std::vector<std::string>> remove(const std::vector<std::string>& ids);

  // The owner signed in now; kept for the rule below.
  DbResult<void> seen(const std::string& owner, std::int64_t now);
  // Drops the rows and the watched folders of owners not seen since `now - max_age` (an owner never seen
  // counts as seen now).
  // Answers the grant ids that went.
  DbResult<std::vector<std::string>> forget_absent_owners(std::int64_t now, std::chrono::milliseconds max_age);

  // The watched folders of every user, in the order added.
  DbResult<std::vector<WatchedFolder>> watched_folders();
  DbResult<void> add_watched_folder(const WatchedFolder& folder);
  DbResult<void> remove_watched_folder(const std::string& id);
  // Whether the ledger holds the file with this stamp; one indexed look-up.
  DbResult<bool> in_ledger(const file_grants::FileStamp& stamp);
  // One statement per row, in one transaction; a row replaces the one of the same stamp. Durable: a file
  // the user ignored must not come back after a power cut.
  DbResult<void> add_to_ledger(const std::vector<LedgerRow>& rows);
  // The decisions users made for whole series (watch_series.cpp). A decision replaces the owner's earlier
  // one for the same series.
  DbResult<void> add_series_decision(const SeriesDecision& decision);
  DbResult<std::vector<SeriesDecision>> series_decisions(const std::string& owner);

  // Wraps several changes in one transaction (one write to disk). Nested calls join the outer one; its
  // durability counts. After any failure inside, the whole transaction is rolled back at once, every later
  // change in it fails with the same error, and commit() answers it; the nesting count is kept right.
  DbResult<void> begin(Durability durability = Durability::normal);
  DbResult<void> commit();
  // Runs `body` in one transaction (or as part of the one open): committed when it succeeds, rolled back
  // whole when it or the commit fails.
  DbResult<void> transaction(Durability durability, const std::function<DbResult<void>()>& body);
  // Whether a transaction is open (begin() not yet matched by commit()).
  bool in_transaction() const { return depth_ > 0; }

  // The queue and the grants that earlier versions kept in two JSON files: imported once, when the
  // database is new, then the files are set aside (renamed with ".imported"). Rows whose grant is missing
  // could never be sent and are left out. The files stay where they are when the rows could not be written.
  DbResult<void> import_json_files(const std::filesystem::path& queue_file, const std::filesystem::path& grants_file);

 private:
  explicit QueueDatabase(SqlitePtr db) : db_(std::move(db)) {}
  DbResult<void> prepare();
  DbResult<sqlite3_stmt*> statement(StatementPtr& slot, const char* sql);
  DbResult<void> run(sqlite3_stmt* statement);
  // The same for a statement whose binding answered `bound`: a failed bind fails it as a failed step would.
  DbResult<void> run(sqlite3_stmt* statement, int bound);
  DbResult<void> exec(const char* sql);
  DbResult<void> write_ledger_row(const LedgerRow& row);
  DbResult<std::vector<KeptRow>> select_rows(sqlite3_stmt* statement);
  // The error of a failed call; inside a transaction, the transaction is given up there and then.
  DbError failure_of(int code);
  void give_up(const DbError& error);
  // Runs `body` in a transaction of its own (or as part of the one open).
  template <typename T, typename Body>
  DbResult<T> in_transaction(Durability durability, Body&& body);
  void set_seq(const std::string& id, std::optional<std::int64_t> seq);

  SqlitePtr db_;
  bool set_aside_ = false;
  bool previous_run_clean_ = false;
  int depth_ = 0;                  // nesting of begin()
  std::optional<DbError> doomed_;  // the failure that ended the open transaction
  // Rows are reached by their place in the queue (the table's own key): an index on the random ids would
  // turn every change into writes of index pages scattered over the file.
  std::unordered_map<std::string, std::int64_t> seq_of_;
  // What seq_of_ held before the open transaction changed it, to put back when it is rolled back.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> undo_;
  StatementPtr insert_, set_status_, set_status_flight_, started_, unanswered_, delete_, seen_;
  StatementPtr add_folder_, remove_folder_, ledger_find_, ledger_add_;
};

}  // namespace tarnwick::upload_queue
