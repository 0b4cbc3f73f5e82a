// "plugin:upload_queue|sent_instances" and "|remember_sent" keep the DICOM instances sent to each patient
// (sent_instances.hpp), for the checks that must tell two slices of one name and size apart.
//
// "plugin:upload_queue|load", "|add", "|set" and "|remove": the upload queue the page keeps on disk, so that
// closing the window, a crash or a power cut loses nothing. The page decides what the rows are; the HTTP
// bridge marks each queued upload as it starts and ends (UploadListener), without a call from the page.
// The same database keeps the watched folders and the ledger of watched files, which the watch-folder
// module reaches through the calls below.
//
// Work runs on a thread of its own, in the order it came. The marks of uploads are written together, a few
// tens of ms at a time, so a run of small files costs a write per batch rather than two per file; a page
// command first writes the marks that came before it, so nothing it does is overtaken by an older mark.
//
// A write that fails (a full disk, an I/O error) fails the command that asked for it with the cause in
// words, and the change is held in memory, in order, with every change after it: the uploads go on, the
// page is told ("queue-saving" event, and "|saving"), and what is held is written at the next write that
// succeeds or at a retry every few seconds. Until then, quitting asks first (files_at_risk).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/bridge.hpp"
#include "file_grants/grants.hpp"
#include "http_bridge/engine.hpp"
#include "upload_queue/db_error.hpp"
#include "upload_queue/watch_records.hpp"

namespace tarnwick::upload_queue {

class QueueDatabase;
class SentInstances;

struct QueueFiles {
  std::filesystem::path database;  // "<state folder>/upload-queue.db"
  // Where earlier versions kept the queue and its grants; imported once, then set aside.
  std::filesystem::path old_queue;
  std::filesystem::path old_grants;
};

// Rows of a user who has not signed in for this long are dropped, with their grants.
inline constexpr std::chrono::milliseconds absent_owner_limit = std::chrono::hours(24 * 30);
// How long the marks of uploads may wait to be written together.
inline constexpr std::chrono::milliseconds marks_delay = std::chrono::milliseconds(50);
// How often changes held in memory after a failed write are tried again, when nothing else writes.
inline constexpr std::chrono::milliseconds unsaved_retry = std::chrono::seconds(3);

// Whether the queue is on disk as the page sees it; what the page's "queue-saving" event carries.
struct SavingState {
  bool saved = true;
  std::string cause;              // with !saved: "Not saved: the disk is full"
  std::size_t files_at_risk = 0;  // files queued and not yet sent that only memory holds
  bridge::Json json() const;
};

class UploadQueue final : public bridge::Module, public http_bridge::UploadListener {
 public:
  // The milliseconds since the epoch (tests give their own clock).
  using Clock = std::function<std::int64_t()>;

  UploadQueue(QueueFiles files, std::shared_ptr<file_grants::GrantTable> grants, Clock clock = {});
  ~UploadQueue() override;

  bool handle(const std::string& command, bridge::Call& call, const bridge::Scope& scope, bridge::Reply reply) override;
  void on_exit() override { stop(); }
  void set_event_sink(bridge::EventSink sink) override;

  void upload_started(const std::string& id) override;
  void upload_answered(const std::string& id, int status) override;
  // A 2xx whose record says fewer bytes were stored than the row's file holds keeps the row, as a try that
  // may have reached the service: the page fails it and tries again.
  void upload_answered(const std::string& id, int status, std::optional<std::uint64_t> stored_size) override;
  void upload_unanswered(const std::string& id, bool body_sent) override;

  // Whether the upload is on the wire now: started, and no outcome told yet.
  bool on_wire(const std::string& id);

  // Writes what is waiting, marks a clean exit when everything is written, and ends the thread. Blocks.
  void stop();

  // Whether the queue is on disk now; any thread.
  SavingState saving();
  // Tries at once to write what only memory holds, and answers how it went. Blocks (at most `limit`): the
  // window's quit and the desktop's logout ask this before they let the app end.
  SavingState save_now(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // The watch-folder module's part of the database, done on the queue's thread after whatever came before.
  // Each call blocks until it is done: call them from a thread of your own, never the window's. Without a
  // database (none could be made, or the queue has stopped) there are no folders, adding one fails, and
  // every file counts as ledgered, so that nothing is offered that a restart could offer again.
  // A change that could not be written fails with the text to show ("The watched folders could not be
  // saved: the disk is full"), and is still held in memory and written later like the queue's: a ledger row
  // held so counts as in the ledger, so the file is neither offered again nor lost.
  std::vector<WatchedFolder> watched_folders();
  std::expected<void, std::string> add_watched_folder(WatchedFolder folder);
  std::expected<void, std::string> remove_watched_folder(std::string id);
  // One answer per stamp: whether the ledger holds it. A stamp that cannot be looked up counts as held.
  std::vector<bool> in_ledger(std::vector<file_grants::FileStamp> stamps);
  std::expected<void, std::string> add_to_ledger(std::vector<LedgerRow> rows);
  // Decisions for whole series; without a database, none are kept and adding one fails.
  DbResult<void> add_series_decision(SeriesDecision decision);
  DbResult<std::vector<SeriesDecision>> series_decisions(std::string owner);

 private:
  struct Mark {
    enum class Kind { started, stored, unanswered } kind;
    std::string id;
    bool body_sent = false;
    std::int64_t at = 0;
    std::optional<std::uint64_t> stored_size;  // with `stored`, when the answer's record named it
  };

  // False when the queue has stopped and the job was dropped.
  bool post(std::function<void()> job);
  // Runs `job` on the queue's thread and waits for its answer; `fallback` when it could not run.
  template <typename T>
  T on_database(std::function<T(QueueDatabase&)> job, T fallback);
  // A change of the database; the grant ids it let go are released once it is written.
  using Change = std::function<DbResult<void>(QueueDatabase&, std::vector<std::string>& released)>;
  void mark(Mark mark);
  void run();
  void open();
  void write_marks(const std::vector<Mark>& marks);
  // Writes the change after what is held, or holds it too when the disk refuses (transient failures);
  // answers the failure either way. Worker thread only.
  DbResult<void> write(Change change, bool may_hold = true);
  // Tries to write what is held, in one transaction; answers whether nothing is held any more.
  bool write_unsaved();
  // Opens the database (again, after it could not be opened); false when it still cannot be.
  bool reopen();
  void hold_ledger(const std::vector<LedgerRow>& rows);
  void publish();
  // The upload has an outcome: it is off the wire, and the calls that waited for it are answered.
  void off_wire(const std::string& id);
  void release(const std::vector<std::string>& grants);

  QueueFiles files_;
  std::shared_ptr<file_grants::GrantTable> grants_;
  Clock clock_;
  std::unique_ptr<QueueDatabase> db_;  // the worker's; null when no database could be made
  std::optional<DbError> open_failure_;
  std::unique_ptr<SentInstances> sent_;  // the worker's; null without a database, or when its table failed
  std::string sent_failure_;
  // "sent_instances" and "remember_sent", on the worker.
  void sent_command(const std::string& command, const bridge::Args& args, bridge::Reply& reply);
  bool told_set_aside_ = false;
  bool unclean_end_ = false;  // the run before did not end as it should

  // Changes held in memory because the disk refused them, in order (worker only), and what they hold
  // back: the rows queued and not yet sent, the ledger keys of watched files.
  std::deque<Change> unsaved_;
  std::optional<DbError> unsaved_error_;
  std::set<std::string> rows_at_risk_;
  std::chrono::steady_clock::time_point retry_due_;
  std::mutex saving_mutex_;
  SavingState saving_;                 // guarded by saving_mutex_
  std::set<std::string> held_ledger_;  // guarded by saving_mutex_
  bridge::EventSink sink_;             // guarded by saving_mutex_

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded
  std::vector<Mark> marks_;                 // guarded
  std::chrono::steady_clock::time_point marks_due_;
  bool stopping_ = false;  // guarded
  std::thread thread_;

  struct Waiter {
    std::vector<std::string> ids;
    bridge::Reply reply;
  };
  std::mutex wire_mutex_;
  std::set<std::string> on_wire_;  // guarded by wire_mutex_
  std::vector<Waiter> waiters_;    // guarded by wire_mutex_
};

}  // namespace tarnwick::upload_queue
