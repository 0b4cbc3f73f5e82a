// Uploads the page hands over in batches. The page decides what goes and in which order (retries, looks on
// the service, the checks before a run); here the queued uploads start in the order given, up to N
// ("filesAtOnce") on the wire at a time, each the moment one before it has ended, without a round trip
// through the page between them. The next one's start is told in the same batch of events as the outcome of
// the one it follows, so the page never sees a moment with none uploading in the middle of a run. The page
// hears about them through "upload" events, gathered for a few tens of milliseconds:
//   {"id", "kind": "start"}
//   {"id", "kind": "progress", "sent", "total"}                at most ten times a second per upload
//   {"id", "kind": "done", "response": {status, statusText, headers, url, body | rid}}
//   {"id", "kind": "failed", "text", "transient", "bodySent"}   no answer came
//   {"id", "kind": "failed", "text": "Paused", "transient": true, "bodySent", "paused": true}   cut off by a pause
// A response whose body is whole, UTF-8 and small comes back as "body"; any other is left to be read with
// fetch_read_body under "rid".
#include <set>

#include "bridge/args.hpp"
#include "http_bridge/engine_worker.hpp"
#include "lib/text.hpp"

namespace tarnwick::http_bridge {

using bridge::Answer;
using bridge::Json;
using bridge::Reply;

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(100);
constexpr auto events_interval = std::chrono::milliseconds(30);

std::string bad_jobs(const std::string& reason) { return bridge::invalid_args_text("jobs", "upload_send", reason); }

}  // namespace

void Engine::Impl::do_queue_uploads(std::uint64_t view, std::string origin, const Json& args,
                                    std::optional<std::string> payload, const bridge::Scope& scope,
                                    const Reply& reply) {
  const auto listed = bridge::Args(args, "upload_send").required_list("jobs");
  if (!listed) return reply(Answer::fail(listed.error()));
  const Json& jobs = **listed;
  const std::string_view bytes = payload ? std::string_view(*payload) : std::string_view();
  std::vector<UploadRun::Job> parsed;
  std::size_t at = 0;
  for (const Json& job : jobs) {
    if (!job.is_object() || !job.contains("id") || !job["id"].is_string() || job["id"].get<std::string>().empty() ||
        !job.contains("clientConfig") || !job.contains("length") || !job["length"].is_number_unsigned()) {
      return reply(Answer::fail(bad_jobs("each job needs an id, a clientConfig and the length of its body")));
    }
    const std::uint64_t length = job["length"].get<std::uint64_t>();
    if (length > bytes.size() - at) return reply(Answer::fail(bad_jobs("the bodies are longer than the payload")));
    std::optional<std::string> body;
    if (length > 0) body = std::string(bytes.substr(at, length));
    at += length;
    parsed.push_back({job["id"].get<std::string>(), Json{{"clientConfig", job["clientConfig"]}}, std::move(body)});
  }
  if (at != bytes.size()) return reply(Answer::fail(bad_jobs("the payload is longer than the bodies")));
  if (shutting_down) return reply(Answer::fail(failure::canceled));

  UploadRun& run = upload_runs[view];
  run.origin = std::move(origin);
  run.scope = scope;
  for (auto& job : parsed) run.waiting.push_back(std::move(job));
  reply(Answer::ok(Json{{"queued", parsed.size()}}));
  fill_wire(view);
}

void Engine::Impl::do_cancel_uploads(std::uint64_t view, const Json& args, const Reply& reply) {
  const bridge::Args bound(args, "upload_cancel");
  const Json* given = bound.find("ids");
  const Json ids = given ? *given : Json();
  // Only no ids at all means every upload: ids the page got wrong must not take back the whole queue.
  if (!ids.is_null() && !ids.is_array()) {
    return reply(Answer::fail(bound.invalid("ids", "ids must be a list of upload ids")));
  }
  Json cancelled = Json::array();
  auto it = upload_runs.find(view);
  if (it != upload_runs.end()) {
    std::set<std::string> wanted;
    if (ids.is_array()) {
      for (const Json& id : ids) {
        if (id.is_string()) wanted.insert(id.get<std::string>());
      }
    }
    auto& waiting = it->second.waiting;
    for (auto job = waiting.begin(); job != waiting.end();) {
      if (!ids.is_array() || wanted.contains(job->id)) {
        cancelled.push_back(job->id);
        job = waiting.erase(job);
      } else {
        ++job;
      }
    }
  }
  reply(Answer::ok(Json{{"cancelled", std::move(cancelled)}}));
}

std::vector<std::uint64_t> Engine::Impl::run_views() const {
  std::vector<std::uint64_t> views;
  views.reserve(upload_runs.size());
  for (const auto& [view, run] : upload_runs) views.push_back(view);
  return views;
}

void Engine::Impl::do_upload_settings(const Json& args, const Reply& reply) {
  const bridge::Args bound(args, "upload_settings");
  const auto n = bound.required("filesAtOnce");
  if (!n) return reply(Answer::fail(n.error()));
  const Json& files = **n;
  if (!files.is_number_integer() || files.get<long long>() < 1 || files.get<long long>() > max_files_at_once) {
    return reply(
        Answer::fail(bound.invalid("filesAtOnce", "expected a whole number from 1 to " +
                                                      std::to_string(max_files_at_once) + ", got " + files.dump())));
  }
  const auto l = bound.required("limitBitsPerSecond");
  if (!l) return reply(Answer::fail(l.error()));
  const Json& limit = **l;
  if (!limit.is_null() && (!limit.is_number_integer() || limit.get<long long>() < 1)) {
    return reply(Answer::fail(
        bound.invalid("limitBitsPerSecond", "expected a positive whole number or null, got " + limit.dump())));
  }
  files_at_once = files.get<int>();
  set_limit(limit.is_null() ? std::nullopt : std::optional<std::uint64_t>(limit.get<std::uint64_t>()));
  reply(Answer::ok(nullptr));
  // A larger N starts more now; a smaller one lets those on the wire finish.
  for (auto view : run_views()) fill_wire(view);
}

void Engine::Impl::do_pause_uploads(const Json& args, const Reply& reply) {
  const auto paused = bridge::Args(args, "upload_pause").required_bool("paused");
  if (!paused) return reply(Answer::fail(paused.error()));
  Json cut = Json::array();
  uploads_paused = *paused;
  for (auto view : run_views()) {
    if (!uploads_paused) {
      fill_wire(view);
      continue;
    }
    // Cut off at once: the transfer is removed, so nothing more of its body goes out, and the service,
    // seeing the request end short, stores nothing of it. Only an upload whose answer is already arriving
    // is let finish: its body is out and the service has answered.
    UploadRun& run = upload_runs[view];
    std::vector<UploadRun::OnWire> kept;
    for (auto& w : run.on_wire) {
      auto ex = w.exchange.lock();
      if (ex && ex->stage == Exchange::Stage::answered) {
        kept.push_back(std::move(w));
        continue;
      }
      bool body_sent = false;
      if (ex) {
        const std::uint64_t size = body_size(ex->request());
        body_sent = size > 0 && ex->body_read >= size;
        ex->send_reply = nullptr;
        detach(*ex);
        forget(view, ex->rid);
      }
      tell(view, {{"id", w.id},
                  {"kind", "failed"},
                  {"text", "Paused"},
                  {"transient", true},
                  {"bodySent", body_sent},
                  {"paused", true}});
      if (settings.uploads) settings.uploads->upload_unanswered(w.id, body_sent);
      cut.push_back(w.id);
    }
    run.on_wire = std::move(kept);
  }
  reply(Answer::ok(Json{{"cut", std::move(cut)}}));
}

void Engine::Impl::fill_wire(std::uint64_t view) {
  for (;;) {
    auto it = upload_runs.find(view);
    if (it == upload_runs.end()) return;
    UploadRun& run = it->second;
    if (uploads_paused || run.waiting.empty() || run.on_wire.size() >= static_cast<std::size_t>(files_at_once)) {
      return;
    }
    UploadRun::Job job = std::move(run.waiting.front());
    run.waiting.pop_front();

    auto prepared = prepare_fetch(job.args, std::move(job.payload), run.scope);
    if (prepared && std::holds_alternative<LocalResponse>(*prepared)) {
      prepared = std::unexpected(std::string("scheme data not supported for uploads"));
    }
    if (!prepared) {
      tell(view,
           {{"id", job.id}, {"kind", "failed"}, {"text", prepared.error()}, {"transient", false}, {"bodySent", false}});
      if (settings.uploads) settings.uploads->upload_unanswered(job.id, false);
      continue;
    }

    auto ex = std::make_shared<Exchange>();
    ex->rid = next_rid++;
    ex->webview = view;
    ex->origin = run.origin;
    ex->scope = run.scope;
    ex->what = std::get<FetchRequest>(std::move(*prepared));
    ex->upload_id = job.id;
    ex->stage = Exchange::Stage::in_flight;
    ex->jar_epoch = jar.epoch();
    const std::uint64_t rid = ex->rid;
    ex->send_reply = [this, view, id = job.id, rid](Answer answer) { upload_head(view, id, rid, std::move(answer)); };
    tables[view][rid] = ex;
    run.on_wire.push_back({job.id, ex, Json()});
    tell(view, {{"id", job.id}, {"kind", "start"}});
    if (settings.uploads) settings.uploads->upload_started(job.id);
    post([this, weak = std::weak_ptr<Exchange>(ex)] {
      if (auto ex = weak.lock()) launch_upload(ex);
    });
  }
}

void Engine::Impl::launch_upload(const std::shared_ptr<Exchange>& ex) {
  // Cut off by a pause, or gone with its page, before its turn came.
  if (shutting_down || !ex->send_reply || ex->easy || ex->hop != 0) return;
  // A failure to start answers through send_reply, which moves on to the next upload.
  if (auto failure = start_hop(ex)) fail_send(ex, *failure);
}

void Engine::Impl::upload_head(std::uint64_t view, const std::string& id, std::uint64_t rid, Answer answer) {
  auto it = upload_runs.find(view);
  if (it == upload_runs.end()) return;  // the page went away meanwhile
  UploadRun::OnWire* wire = it->second.find(id);
  if (!wire) return;
  if (answer.failed()) {
    Outcome outcome;
    if (auto kept = outcomes.find(view); kept != outcomes.end()) {
      if (auto o = kept->second.find(rid); o != kept->second.end()) {
        outcome = o->second;
        kept->second.erase(o);
      }
    }
    tell(view, {{"id", id},
                {"kind", "failed"},
                {"text", answer.failure_text()},
                {"transient", outcome.transient},
                {"bodySent", outcome.body_sent}});
    if (settings.uploads) settings.uploads->upload_unanswered(id, outcome.body_sent);
    upload_ended(view, id);
    return;
  }
  wire->head = std::move(answer.value);
  auto body = find<Body>(view, wire->head.value("rid", std::uint64_t{0}));
  if (!body) {
    // Nothing to wait for (the body was dropped): the head is the whole answer.
    Json head = std::move(wire->head);
    head.erase("rid");
    head["body"] = "";
    const int status = head.value("status", 0);
    tell(view, {{"id", id}, {"kind", "done"}, {"response", std::move(head)}});
    if (settings.uploads) settings.uploads->upload_answered(id, status);
    upload_ended(view, id);
    return;
  }
  body->upload_id = id;
  upload_body_changed(body);
}

void Engine::Impl::upload_body_changed(const std::shared_ptr<Body>& body) {
  auto it = upload_runs.find(body->webview);
  UploadRun::OnWire* wire = it == upload_runs.end() ? nullptr : it->second.find(body->upload_id);
  if (!wire) {
    body->upload_id.clear();
    return;
  }
  const bool small = body->buffered <= settings.small_body_limit;
  if (!body->ended && small) return;  // more may come
  const std::string id = std::exchange(body->upload_id, std::string());
  Json head = std::move(wire->head);
  const int status = head.value("status", 0);
  std::string text;
  if (body->ended && small && !body->error) {
    for (const auto& piece : body->pieces) text += piece;
  }
  // What the service says it stored, from the record in its answer: a 2xx whose record is smaller than
  // the file is not a file stored.
  std::optional<std::uint64_t> stored_size;
  if (status >= 200 && status <= 299 && body->ended && small && !body->error) {
    const Json record = Json::parse(text, nullptr, false);
    if (record.is_object() && record.contains("size") && record["size"].is_number_unsigned()) {
      stored_size = record["size"].get<std::uint64_t>();
    }
  }
  if (body->ended && small && !body->error && text::is_utf8(text)) {
    forget(body->webview, body->rid);
    body->pieces.clear();
    body->buffered = 0;
    head.erase("rid");
    head["body"] = std::move(text);
  }
  // Otherwise the page reads the body itself, under the head's rid, and meets its end or its failure there.
  const bool answered = !body->error;
  tell(body->webview, {{"id", id}, {"kind", "done"}, {"response", std::move(head)}});
  if (settings.uploads) {
    if (answered) {
      settings.uploads->upload_answered(id, status, stored_size);
    } else {
      settings.uploads->upload_unanswered(id, true);
    }
  }
  upload_ended(body->webview, id);
}

void Engine::Impl::upload_ended(std::uint64_t view, const std::string& id) {
  if (auto it = upload_runs.find(view); it != upload_runs.end()) it->second.forget(id);
  fill_wire(view);
}

bool Engine::Impl::any_upload_sending() const {
  if (uploads_paused) return false;
  for (const auto& [view, run] : upload_runs) {
    if (!run.on_wire.empty()) return true;
  }
  // Uploads whose page went away still send until they end.
  if (auto t = tables.find(orphaned_view); t != tables.end()) {
    for (const auto& [rid, resource] : t->second) {
      if (std::holds_alternative<std::shared_ptr<Exchange>>(resource)) return true;
    }
  }
  return false;
}

void Engine::Impl::tell_sending() {
  const bool sending = any_upload_sending();
  if (sending == told_sending) return;
  told_sending = sending;
  if (settings.on_sending) settings.on_sending(sending);
}

void Engine::Impl::upload_progress(Exchange& ex) {
  // Once the head has come the upload's outcome is told or about to be; curl goes on calling while the
  // answer arrives, and those calls are not the upload's progress.
  if (ex.stage != Exchange::Stage::in_flight) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - ex.progress_told < progress_interval) return;
  ex.progress_told = now;
  const auto* req = std::get_if<FetchRequest>(&ex.what);
  tell(ex.webview, {{"id", ex.upload_id},
                    {"kind", "progress"},
                    {"sent", static_cast<std::uint64_t>(ex.sent)},
                    {"total", req ? body_size(*req) : 0}});
}

void Engine::Impl::tell(std::uint64_t view, Json event) {
  auto it = upload_runs.find(view);
  if (it != upload_runs.end()) it->second.events.push_back(std::move(event));
}

bool Engine::Impl::events_waiting() const {
  for (const auto& [view, run] : upload_runs) {
    if (!run.events.empty()) return true;
  }
  return false;
}

void Engine::Impl::tell_events(bool now) {
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - events_told < events_interval) return;
  events_told = at;
  for (auto it = upload_runs.begin(); it != upload_runs.end();) {
    UploadRun& run = it->second;
    if (!run.events.empty() && events) events("upload", Json{{"events", std::exchange(run.events, Json::array())}});
    run.events.clear();
    // A run with nothing left to send or tell is forgotten; the next batch starts a new one.
    if (run.on_wire.empty() && run.waiting.empty()) {
      it = upload_runs.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tarnwick::http_bridge
