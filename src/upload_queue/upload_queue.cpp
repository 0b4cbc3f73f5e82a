#include "upload_queue/upload_queue.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <utility>

#include <sqlite3.h>

#include "bridge/args.hpp"
#include "upload_queue/queue_database.hpp"
#include "upload_queue/sent_instances.hpp"

namespace tarnwick::upload_queue {

using bridge::Answer;
using bridge::Json;

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json row_json(const KeptRow& row) {
  Json json = {{"id", row.id},
               {"owner", row.owner},
               {"patientId", row.patient_id},
               {"patientName", row.patient_name},
               {"grant", row.grant},
               {"name", row.name},
               {"size", row.size},
               {"type", row.type},
               {"status", row.status},
               {"addedAt", row.added_at},
               {"wasInFlight", row.was_in_flight}};
  if (!row.error.empty()) json["error"] = row.error;
  if (row.started_at) json["startedAt"] = *row.started_at;
  if (!row.source.empty()) json["source"] = row.source;
  return json;
}

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json SavingState::json() const {
  Json json = {{"saved", saved}, {"filesAtRisk", files_at_risk}};
  if (!saved) json["cause"] = cause;
  return json;
}

UploadQueue::UploadQueue(QueueFiles files, std::shared_ptr<file_grants::GrantTable> grants, Clock clock)
    : files_(std::move(files)), grants_(std::move(grants)), clock_(clock ? std::move(clock) : Clock(now_ms)) {
  thread_ = std::thread([this] { run(); });
  post([this] { open(); });
}

UploadQueue::~UploadQueue() { stop(); }

void UploadQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void UploadQueue::set_event_sink(bridge::EventSink sink) {
  std::lock_guard lock(saving_mutex_);
  sink_ = std::move(sink);
}

SavingState UploadQueue::saving() {
  std::lock_guard lock(saving_mutex_);
  return saving_;
}

SavingState UploadQueue::save_now(std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<SavingState>>();
  auto done = answer->get_future();
  if (!post([this, answer] {
        write_unsaved();
        answer->set_value(saving());
      })) {
    return saving();
  }
  if (done.wait_for(limit) != std::future_status::ready) return saving();
  return done.get();
}

void UploadQueue::publish() {
  SavingState now;
  now.saved = db_ != nullptr && unsaved_.empty();
  if (!now.saved) {
    const DbError error = unsaved_error_.value_or(open_failure_.value_or(db_error(SQLITE_CANTOPEN)));
    now.cause = not_saved_text(error);
  }
  now.files_at_risk = now.saved ? 0 : rows_at_risk_.size();
  bridge::EventSink sink;
  {
    std::lock_guard lock(saving_mutex_);
    if (now.saved == saving_.saved && now.cause == saving_.cause && now.files_at_risk == saving_.files_at_risk) return;
    saving_ = now;
    if (now.saved) held_ledger_.clear();
    sink = sink_;
  }
  if (sink) sink("queue-saving", now.json());
}

DbResult<void> UploadQueue::write(Change change, bool may_hold) {
  if (!unsaved_.empty() || !db_) write_unsaved();
  if (!unsaved_.empty() || !db_) {
    const DbError error = db_ ? *unsaved_error_ : open_failure_.value_or(db_error(SQLITE_CANTOPEN));
    if (may_hold && error.transient()) {
      unsaved_.push_back(std::move(change));
      publish();
    }
    return std::unexpected(error);
  }
  std::vector<std::string> released;
  auto done = change(*db_, released);
  if (done) {
    release(released);
    return {};
  }
  if (may_hold && done.error().transient()) {
    unsaved_.push_back(std::move(change));
    unsaved_error_ = done.error();
    retry_due_ = std::chrono::steady_clock::now() + unsaved_retry;
    publish();
  }
  return done;
}

bool UploadQueue::write_unsaved() {
  if (!db_ && !reopen()) return false;
  if (unsaved_.empty()) {
    publish();
    return true;
  }
  // All in one transaction: one write to disk, durable, since what is held may be a drop.
  std::vector<std::string> released;
  auto all = db_->transaction(Durability::full, [&]() -> DbResult<void> {
    for (const Change& change : unsaved_) {
      if (auto done = change(*db_, released); !done) return done;
    }
    return {};
  });
  if (all) {
    unsaved_.clear();
  } else if (!all.error().transient()) {
    // Something the database refuses every time must not hold back the rest: one at a time, and what is
    // refused for good goes (its command has failed already).
    all = {};
    while (!unsaved_.empty()) {
      released.clear();
      auto done = unsaved_.front()(*db_, released);
      if (!done && done.error().transient()) {
        all = std::unexpected(done.error());
        break;
      }
      if (done) release(released);
      unsaved_.pop_front();
    }
    released.clear();
  }
  if (!all) {
    unsaved_error_ = all.error();
    retry_due_ = std::chrono::steady_clock::now() + unsaved_retry;
    publish();
    return false;
  }
  release(released);
  unsaved_error_.reset();
  rows_at_risk_.clear();
  publish();
  return true;
}

bool UploadQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // The marks that came before the job are written before it, and only those: a mark made while the
    // job waits (the start of a row the page has just sent again) must not be overtaken by it.
    if (!marks_.empty()) {
      jobs_.push_back([this, marks = std::exchange(marks_, {})] { write_marks(marks); });
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

template <typename T>
T UploadQueue::on_database(std::function<T(QueueDatabase&)> job, T fallback) {
  std::promise<T> answer;
  // A job taken before the queue stopped still runs: the thread ends only once the jobs are done.
  if (!post([&] {
        if (!db_) write_unsaved();
        answer.set_value(db_ ? job(*db_) : fallback);
      })) {
    return fallback;
  }
  return answer.get_future().get();
}

std::vector<WatchedFolder> UploadQueue::watched_folders() {
  return on_database<std::vector<WatchedFolder>>(
      [](QueueDatabase& db) {
        auto folders = db.watched_folders();
        if (!folders)
          std::fprintf(stderr, "The watched folders could not be read: %s\n", folders.error().detail.c_str());
        return folders.value_or(std::vector<WatchedFolder>{});
      },
      {});
}

namespace {
// A watch-folder change that comes after the queue stopped (the app is closing).
constexpr const char* closing_watch_text = "The watched folders cannot be kept on disk";

// The answer of a watch-folder change, as the watch module shows it.
std::expected<void, std::string> watch_answer(const DbResult<void>& written) {
  if (!written) return std::unexpected(watch_failure_text(written.error()));
  return {};
}
}  // namespace

std::expected<void, std::string> UploadQueue::add_watched_folder(WatchedFolder folder) {
  std::promise<DbResult<void>> answer;
  // Not held when it fails: the folder is not added, and the user can add it again.
  if (!post([&] {
        answer.set_value(write(
            [folder](QueueDatabase& db, std::vector<std::string>&) { return db.add_watched_folder(folder); }, false));
      })) {
    return std::unexpected(std::string(closing_watch_text));
  }
  return watch_answer(answer.get_future().get());
}

std::expected<void, std::string> UploadQueue::remove_watched_folder(std::string id) {
  std::promise<DbResult<void>> answer;
  if (!post([&] {
        answer.set_value(
            write([id](QueueDatabase& db, std::vector<std::string>&) { return db.remove_watched_folder(id); }));
      })) {
    return std::unexpected(std::string(closing_watch_text));
  }
  return watch_answer(answer.get_future().get());
}

std::vector<bool> UploadQueue::in_ledger(std::vector<file_grants::FileStamp> stamps) {
  const std::vector<bool> unknown(stamps.size(), true);
  std::set<std::string> held;
  {
    std::lock_guard lock(saving_mutex_);
    held = held_ledger_;
  }
  return on_database<std::vector<bool>>(
      [&](QueueDatabase& db) {
        std::vector<bool> found;
        found.reserve(stamps.size());
        for (const auto& stamp : stamps) {
          // A ledger row held in memory counts; one that cannot be read counts too, so that nothing a
          // restart could offer again is offered now (the next rescan looks again).
          found.push_back(held.contains(ledger_key(stamp)) || db.in_ledger(stamp).value_or(true));
        }
        return found;
      },
      unknown);
}

std::expected<void, std::string> UploadQueue::add_to_ledger(std::vector<LedgerRow> rows) {
  std::promise<DbResult<void>> answer;
  if (!post([&] {
        auto written = write([rows](QueueDatabase& db, std::vector<std::string>&) { return db.add_to_ledger(rows); });
        if (!written && written.error().transient()) hold_ledger(rows);
        answer.set_value(std::move(written));
      })) {
    return std::unexpected(std::string(closing_watch_text));
  }
  return watch_answer(answer.get_future().get());
}

void UploadQueue::hold_ledger(const std::vector<LedgerRow>& rows) {
  std::lock_guard lock(saving_mutex_);
  if (saving_.saved) return;
  for (const auto& row : rows) held_ledger_.insert(ledger_key(row.stamp));
}

DbResult<void> UploadQueue::add_series_decision(SeriesDecision decision) {
  return on_database<DbResult<void>>([&](QueueDatabase& db) { return db.add_series_decision(decision); },
                                     std::unexpected(db_error(SQLITE_CANTOPEN)));
}

DbResult<std::vector<SeriesDecision>> UploadQueue::series_decisions(std::string owner) {
  return on_database<DbResult<std::vector<SeriesDecision>>>(
      [&](QueueDatabase& db) { return db.series_decisions(owner); }, std::unexpected(db_error(SQLITE_CANTOPEN)));
}

void UploadQueue::mark(Mark mark) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (marks_.empty()) marks_due_ = std::chrono::steady_clock::now() + marks_delay;
    marks_.push_back(std::move(mark));
  }
  wake_.notify_one();
}

void UploadQueue::run() {
  for (;;) {
    std::function<void()> job;
    std::vector<Mark> marks;
    bool last = false;
    // What is held after a failed write is tried again now and then, also when nothing else writes.
    const bool retrying = !unsaved_.empty() || (!db_ && open_failure_ && open_failure_->transient());
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!jobs_.empty() || stopping_) break;
        auto due = std::chrono::steady_clock::time_point::max();
        if (!marks_.empty()) due = marks_due_;
        if (retrying) due = std::min(due, retry_due_);
        if (due == std::chrono::steady_clock::time_point::max()) {
          wake_.wait(lock);
        } else if (wake_.wait_until(lock, due) == std::cv_status::timeout) {
          break;
        }
      }
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        // Due, or the queue is stopping.
        marks.swap(marks_);
      }
      last = stopping_ && jobs_.empty() && !job;
    }
    if (!marks.empty()) write_marks(marks);
    if (job) job();
    if (!job && marks.empty() && retrying && std::chrono::steady_clock::now() >= retry_due_) write_unsaved();
    if (last) {
      // A clean exit only when everything is written: otherwise the next start looks up every kept row.
      if (write_unsaved() && db_) {
        if (auto marked = db_->mark_clean_exit(); !marked) {
          std::fprintf(stderr, "The upload queue's clean exit could not be written: %s\n",
                       marked.error().detail.c_str());
        }
      }
      // Closed here, on its own thread: the log is folded into the file and removed. The sent instances'
      // statements go first, or the connection would stay open (and its log unfolded) until they do.
      sent_.reset();
      db_.reset();
      return;
    }
  }
}

void UploadQueue::open() {
  retry_due_ = std::chrono::steady_clock::now();
  write_unsaved();
}

bool UploadQueue::reopen() {
  auto opened = QueueDatabase::open(files_.database);
  if (!opened) {
    open_failure_ = opened.error();
    retry_due_ = std::chrono::steady_clock::now() + unsaved_retry;
    publish();
    return false;
  }
  db_ = std::move(*opened);
  open_failure_.reset();
  if (auto sent = SentInstances::open(db_->handle())) {
    sent_ = std::move(*sent);
  } else {
    sent_failure_ = sent.error();
  }
  unclean_end_ = !db_->previous_run_clean();
  // The grants of the rows kept are there for the page at once, whatever can be written now.
  if (auto rows = db_->all_rows()) {
    for (auto& row : *rows) grants_->restore(row.grant, std::move(row.file));
  }
  // Ahead of anything held while there was no database.
  unsaved_.push_front([this](QueueDatabase& db, std::vector<std::string>& released) -> DbResult<void> {
    if (auto running = db.mark_running(); !running) return running;
    auto forgotten = db.forget_absent_owners(clock_(), absent_owner_limit);
    if (!forgotten) return std::unexpected(forgotten.error());
    released.insert(released.end(), forgotten->begin(), forgotten->end());
    if (auto imported = db.import_json_files(files_.old_queue, files_.old_grants); !imported) return imported;
    auto rows = db.all_rows();
    if (!rows) return std::unexpected(rows.error());
    const std::set<std::string> going(released.begin(), released.end());
    for (auto& row : *rows) {
      if (!going.contains(row.grant)) grants_->restore(row.grant, std::move(row.file));
    }
    return {};
  });
  return true;
}

void UploadQueue::release(const std::vector<std::string>& grants) {
  if (!grants.empty()) grants_->release(grants);
}

void UploadQueue::write_marks(const std::vector<Mark>& marks) {
  for (const Mark& m : marks) {
    // The file is on the service: nothing of it is at risk any more, written or not.
    if (m.kind == Mark::Kind::stored && !m.stored_size) rows_at_risk_.erase(m.id);
  }
  auto written = write([marks](QueueDatabase& db, std::vector<std::string>& released) {
    return db.transaction(Durability::normal, [&]() -> DbResult<void> {
      for (const Mark& m : marks) {
        DbResult<void> done;
        switch (m.kind) {
          case Mark::Kind::started:
            done = db.mark_started(m.id, m.at);
            break;
          case Mark::Kind::unanswered:
            done = db.mark_unanswered(m.id, m.body_sent);
            break;
          case Mark::Kind::stored:
            if (m.stored_size) {
              auto whole = db.stored_whole(m.id, *m.stored_size);
              if (!whole) {
                done = std::unexpected(whole.error());
                break;
              }
              // Part of the file is on the service: the row stays, with its grant, for the try again.
              if (!*whole) {
                done = db.mark_unanswered(m.id, true);
                break;
              }
            }
            // The row and its grant go together: the file is on the service.
            if (auto grants = db.remove({m.id})) {
              released.insert(released.end(), grants->begin(), grants->end());
            } else {
              done = std::unexpected(grants.error());
            }
            break;
        }
        if (!done) return done;
      }
      return {};
    });
  });
  if (!written && !written.error().transient()) {
    std::fprintf(stderr, "The marks of uploads could not be written: %s\n", written.error().detail.c_str());
  }
  publish();
}

void UploadQueue::upload_started(const std::string& id) {
  {
    std::lock_guard lock(wire_mutex_);
    on_wire_.insert(id);
  }
  mark({Mark::Kind::started, id, false, clock_(), std::nullopt});
}

bool UploadQueue::on_wire(const std::string& id) {
  std::lock_guard lock(wire_mutex_);
  return on_wire_.contains(id);
}

void UploadQueue::off_wire(const std::string& id) {
  std::vector<bridge::Reply> due;
  {
    std::lock_guard lock(wire_mutex_);
    if (on_wire_.erase(id) == 0) return;
    std::erase_if(waiters_, [&](Waiter& waiter) {
      const bool waiting = std::ranges::any_of(waiter.ids, [&](const auto& w) { return on_wire_.contains(w); });
      if (!waiting) due.push_back(std::move(waiter.reply));
      return !waiting;
    });
  }
  for (auto& reply : due) reply(Answer::ok(nullptr));
}

void UploadQueue::upload_answered(const std::string& id, int status) { upload_answered(id, status, std::nullopt); }

void UploadQueue::upload_answered(const std::string& id, int status, std::optional<std::uint64_t> stored_size) {
  off_wire(id);
  if (status >= 200 && status <= 299 && stored_size) {
    mark({Mark::Kind::stored, id, false, 0, stored_size});
    return;
  }
  if (status >= 200 && status <= 299) {
    mark({Mark::Kind::stored, id, false, 0, std::nullopt});
  } else {
    // Refused or not taken now: the page decides whether it is tried again or ends in an error.
    mark({Mark::Kind::unanswered, id, false, 0, std::nullopt});
  }
}

void UploadQueue::upload_unanswered(const std::string& id, bool body_sent) {
  off_wire(id);
  mark({Mark::Kind::unanswered, id, body_sent, 0, std::nullopt});
}

bool UploadQueue::handle(const std::string& command, bridge::Call& call, const bridge::Scope&, bridge::Reply reply) {
  if (command == "settled") {
    std::vector<std::string> ids = bridge::Args(call.args, command).optional_list_of_texts("ids");
    {
      std::lock_guard lock(wire_mutex_);
      if (std::ranges::any_of(ids, [&](const auto& id) { return on_wire_.contains(id); })) {
        waiters_.push_back({std::move(ids), std::move(reply)});
        return true;
      }
    }
    reply(Answer::ok(nullptr));
    return true;
  }
  if (command == "saving") {
    reply(Answer::ok(saving().json()));
    return true;
  }
  if (command != "load" && command != "add" && command != "set" && command != "remove" && command != "sent_instances" &&
      command != "remember_sent") {
    return false;
  }
  post([this, command, json = std::move(call.args), reply = std::move(reply)]() mutable {
    const bridge::Args args(json, command);
    if (!db_) write_unsaved();
    const bool sent = command == "sent_instances" || command == "remember_sent";
    if (!db_ && (command == "load" || sent)) {
      return reply(Answer::fail(queue_failure_text(open_failure_.value_or(db_error(SQLITE_CANTOPEN)))));
    }
    if (sent) return sent_command(command, args, reply);
    // A failed write fails its command; the change is held and written later when the disk allows.
    auto answer = [&](const DbResult<void>& written) {
      if (written) return reply(Answer::ok(nullptr));
      reply(Answer::fail(queue_failure_text(written.error())));
    };
    if (command == "load") {
      const auto given = args.required_text("owner", bridge::Empty::refused);
      if (!given) return reply(Answer::fail(given.error()));
      const std::string& owner = *given;
      // Only the rule for absent owners needs it: a failure here is held like any other, not the load's.
      (void)write(
          [owner, now = clock_()](QueueDatabase& db, std::vector<std::string>&) { return db.seen(owner, now); });
      auto kept = db_->rows_of(owner);
      if (!kept) return reply(Answer::fail("The upload queue could not be read: " + cause_text(kept.error())));
      Json rows = Json::array();
      for (const auto& row : *kept) rows.push_back(row_json(row));
      Json loaded = {{"rows", std::move(rows)}, {"saving", saving().json()}};
      if (db_->set_aside() && !told_set_aside_) {
        told_set_aside_ = true;
        loaded["setAside"] = true;
      }
      // The marks of the last moments may be missing: every row is looked up before it is sent again.
      if (unclean_end_) loaded["uncleanEnd"] = true;
      return reply(Answer::ok(std::move(loaded)));
    }
    if (command == "add") {
      const auto list = args.required_list("rows");
      if (!list) return reply(Answer::fail(list.error()));
      std::vector<KeptRow> rows;
      for (const Json& item : **list) {
        if (!item.is_object()) continue;
        KeptRow row;
        row.id = text_of(item, "id");
        row.owner = text_of(item, "owner");
        row.patient_id = text_of(item, "patientId");
        row.patient_name = text_of(item, "patientName");
        row.grant = text_of(item, "grant");
        row.name = text_of(item, "name");
        row.type = text_of(item, "type");
        row.status = text_of(item, "status");
        // Looked up once: indexing a missing key of a const object is undefined (it threw here and ended
        // the app when a row came without its time).
        if (const auto added = item.find("addedAt"); added != item.end() && added->is_number_integer()) {
          row.added_at = added->get<std::int64_t>();
        }
        row.source = text_of(item, "source");
        // Only files the user chose through the host are kept: the row holds the grant the host made.
        auto grant = grants_->find(row.grant);
        if (row.id.empty() || row.owner.empty() || !grant || !is_kept_status(row.status)) continue;
        row.file = std::move(*grant);
        row.size = row.file.stamp.size;
        // A file found in a watched folder goes into the ledger with its row. The key names the file the
        // page was offered; a row whose grant is another file is not the one offered, and is left out.
        const std::string watch_key = text_of(item, "watchKey");
        if (!watch_key.empty()) {
          if (watch_key != ledger_key(row.file.stamp)) continue;
          row.watched = true;
        }
        rows.push_back(std::move(row));
      }
      auto written = write([rows](QueueDatabase& db, std::vector<std::string>&) { return db.add(rows); });
      if (!written && written.error().transient()) {
        // Held in memory only: these files are lost if the app ends before they are sent or written.
        std::vector<LedgerRow> ledgered;
        for (const auto& row : rows) {
          rows_at_risk_.insert(row.id);
          if (row.watched) ledgered.push_back({row.file.stamp, row.file.path, row.owner, ledger_queued, row.added_at});
        }
        hold_ledger(ledgered);
        publish();
      }
      return answer(written);
    }
    if (command == "set") {
      const std::string status = args.optional_text("status").value_or(std::string());
      if (!is_kept_status(status)) return reply(Answer::fail(args.missing("status")));
      return answer(
          write([ids = args.optional_list_of_texts("ids"), status,
                 error = args.optional_text("error").value_or(std::string()),
                 was_in_flight = args.optional_bool("wasInFlight")](QueueDatabase& db, std::vector<std::string>&) {
            return db.set_status(ids, status, error, was_in_flight);
          }));
    }
    const std::vector<std::string> ids = args.optional_list_of_texts("ids");
    for (const auto& id : ids) rows_at_risk_.erase(id);
    auto written = write([ids](QueueDatabase& db, std::vector<std::string>& released) -> DbResult<void> {
      auto grants = db.remove(ids);
      if (!grants) return std::unexpected(grants.error());
      released = std::move(*grants);
      return {};
    });
    publish();
    answer(written);
  });
  return true;
}

// {patientId, uids, recordIds} -> {instances: [{uid, recordId, name, size, sentAt}]};
// {patientId, instances: [{uid, recordId, name, size}]} -> null, kept as sent now.
void UploadQueue::sent_command(const std::string& command, const bridge::Args& args, bridge::Reply& reply) {
  if (!sent_) return reply(Answer::fail(sent_failure_));
  const auto given = args.required_text("patientId", bridge::Empty::refused);
  if (!given) return reply(Answer::fail(given.error()));
  const std::string& patient = *given;
  if (command == "sent_instances") {
    auto found = sent_->find(patient, args.optional_list_of_texts("uids"), args.optional_list_of_texts("recordIds"));
    if (!found) return reply(Answer::fail(found.error()));
    Json instances = Json::array();
    for (const auto& i : *found) {
      instances.push_back(
          {{"uid", i.uid}, {"recordId", i.record_id}, {"name", i.name}, {"size", i.size}, {"sentAt", i.sent_at}});
    }
    return reply(Answer::ok({{"instances", std::move(instances)}}));
  }
  const auto list = args.required_list("instances");
  if (!list) return reply(Answer::fail(list.error()));
  std::vector<SentInstance> sent;
  const std::int64_t now = clock_();
  for (const Json& item : **list) {
    if (!item.is_object()) continue;
    SentInstance instance{text_of(item, "uid"), text_of(item, "recordId"), text_of(item, "name"), 0, now};
    if (const auto size = item.find("size"); size != item.end() && size->is_number_unsigned()) {
      instance.size = size->get<std::uint64_t>();
    }
    if (!instance.uid.empty()) sent.push_back(std::move(instance));
  }
  auto kept = sent_->remember(patient, sent);
  reply(kept ? Answer::ok(nullptr) : Answer::fail(kept.error()));
}

}  // namespace tarnwick::upload_queue
