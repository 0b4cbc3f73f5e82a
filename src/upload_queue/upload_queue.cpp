#include "upload_queue/upload_queue.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "upload_queue/queue_database.hpp"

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

std::vector<std::string> ids_of(const Json& args) {
  std::vector<std::string> ids;
  const Json list = args.is_object() ? args.value("ids", Json()) : Json();
  if (!list.is_array()) return ids;
  for (const Json& id : list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::string missing(const std::string& key, const std::string& command) {
  return bridge::invalid_args_text(key, command, "command " + command + " missing required key " + key);
}

}  // namespace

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
  if (!post([&] { answer.set_value(db_ ? job(*db_) : fallback); })) return fallback;
  return answer.get_future().get();
}

std::vector<WatchedFolder> UploadQueue::watched_folders() {
  return on_database<std::vector<WatchedFolder>>([](QueueDatabase& db) { return db.watched_folders(); }, {});
}

std::expected<void, std::string> UploadQueue::add_watched_folder(WatchedFolder folder) {
  const bool added = on_database<bool>([&](QueueDatabase& db) { return db.add_watched_folder(folder); }, false);
  if (!added) return std::unexpected(std::string("The watched folders cannot be kept on disk"));
  return {};
}

void UploadQueue::remove_watched_folder(std::string id) {
  on_database<bool>(
      [&](QueueDatabase& db) {
        db.remove_watched_folder(id);
        return true;
      },
      false);
}

std::vector<bool> UploadQueue::in_ledger(std::vector<file_grants::FileStamp> stamps) {
  const std::vector<bool> unknown(stamps.size(), true);
  return on_database<std::vector<bool>>(
      [&](QueueDatabase& db) {
        std::vector<bool> found;
        found.reserve(stamps.size());
        for (const auto& stamp : stamps) found.push_back(db.in_ledger(stamp));
        return found;
      },
      unknown);
}

void UploadQueue::add_to_ledger(std::vector<LedgerRow> rows) {
  on_database<bool>(
      [&](QueueDatabase& db) {
        db.add_to_ledger(rows);
        return true;
      },
      false);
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
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!jobs_.empty() || stopping_) break;
        if (!marks_.empty()) {
          if (wake_.wait_until(lock, marks_due_) == std::cv_status::timeout) break;
        } else {
          wake_.wait(lock);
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
    if (last) return;
  }
}

void UploadQueue::open() {
  auto opened = QueueDatabase::open(files_.database);
  if (!opened) {
    open_failure_ = opened.error();
    return;
  }
  db_ = std::move(*opened);
  db_->forget_absent_owners(clock_(), absent_owner_limit);
  db_->import_json_files(files_.old_queue, files_.old_grants);
  for (auto& row : db_->all_rows()) grants_->restore(row.grant, std::move(row.file));
}

void UploadQueue::release(const std::vector<std::string>& grants) {
  if (!grants.empty()) grants_->release(grants);
}

void UploadQueue::write_marks(const std::vector<Mark>& marks) {
  if (!db_) return;
  db_->begin();
  std::vector<std::string> stored;
  for (const Mark& m : marks) {
    switch (m.kind) {
      case Mark::Kind::started:
        db_->mark_started(m.id, m.at);
        break;
      case Mark::Kind::unanswered:
        db_->mark_unanswered(m.id, m.body_sent);
        break;
      case Mark::Kind::stored:
        // The row and its grant go together: the file is on the service.
        release(db_->remove({m.id}));
        break;
    }
  }
  db_->commit();
}

void UploadQueue::upload_started(const std::string& id) {
  {
    std::lock_guard lock(wire_mutex_);
    on_wire_.insert(id);
  }
  mark({Mark::Kind::started, id, false, clock_()});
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

void UploadQueue::upload_answered(const std::string& id, int status) {
  off_wire(id);
  if (status >= 200 && status <= 299) {
    mark({Mark::Kind::stored, id, false, 0});
  } else {
    // Refused or not taken now: the page decides whether it is tried again or ends in an error.
    mark({Mark::Kind::unanswered, id, false, 0});
  }
}

void UploadQueue::upload_unanswered(const std::string& id, bool body_sent) {
  off_wire(id);
  mark({Mark::Kind::unanswered, id, body_sent, 0});
}

bool UploadQueue::handle(const std::string& command, bridge::Call& call, const bridge::Scope&, bridge::Reply reply) {
  if (command == "settled") {
    std::vector<std::string> ids = ids_of(call.args);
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
  if (command != "load" && command != "add" && command != "set" && command != "remove") return false;
  Json args = call.args.is_object() ? std::move(call.args) : Json::object();
  post([this, command, args = std::move(args), reply = std::move(reply)] {
    if (!db_) {
      reply(Answer::fail("The upload queue cannot be kept on disk: " + open_failure_));
      return;
    }
    if (command == "load") {
      const std::string owner = text_of(args, "owner");
      if (owner.empty()) return reply(Answer::fail(missing("owner", command)));
      db_->seen(owner, clock_());
      Json rows = Json::array();
      for (const auto& row : db_->rows_of(owner)) rows.push_back(row_json(row));
      Json answer = {{"rows", std::move(rows)}};
      if (db_->set_aside() && !told_set_aside_) {
        told_set_aside_ = true;
        answer["setAside"] = true;
      }
      return reply(Answer::ok(std::move(answer)));
    }
    if (command == "add") {
      const Json list = args.value("rows", Json());
      if (!list.is_array()) return reply(Answer::fail(missing("rows", command)));
      std::vector<KeptRow> rows;
      for (const Json& item : list) {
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
      db_->add(rows);
      return reply(Answer::ok(nullptr));
    }
    if (command == "set") {
      const std::string status = text_of(args, "status");
      if (!is_kept_status(status)) return reply(Answer::fail(missing("status", command)));
      std::optional<bool> was_in_flight;
      if (args.contains("wasInFlight") && args["wasInFlight"].is_boolean()) {
        was_in_flight = args["wasInFlight"].get<bool>();
      }
      db_->set_status(ids_of(args), status, text_of(args, "error"), was_in_flight);
      return reply(Answer::ok(nullptr));
    }
    release(db_->remove(ids_of(args)));
    reply(Answer::ok(nullptr));
  });
  return true;
}

}  // namespace tarnwick::upload_queue
