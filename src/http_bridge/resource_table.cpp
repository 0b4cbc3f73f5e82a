// The per-web-view resource table (registered and in-flight requests, response bodies) and the commands
// that work on it.
#include <utility>

#include "http_bridge/engine_worker.hpp"
#include "http_bridge/http_text.hpp"

namespace tarnwick::http_bridge {

using bridge::Answer;
using bridge::Json;
using bridge::Reply;

// Each web view has a table from id to an Exchange or a Body, with ids drawn from one counter. An
// Exchange is registered by do_fetch and started by do_send; then either answer replaces it with a
// Body under a new id, or fail_send removes it. Outcomes of failed sends are kept apart from the
// tables, so they can be asked for after the id is gone.
std::string bad_resource(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

// An unknown view or id is ignored, so cleanup paths may overlap. This can release the table's
// last reference; callers hold their own.
void Engine::Impl::forget(std::uint64_t view, std::uint64_t rid) {
  auto t = tables.find(view);
  if (t == tables.end()) return;
  t->second.erase(rid);
  if (t->second.empty()) tables.erase(t);
}

void Engine::Impl::fail_send(const std::shared_ptr<Exchange>& ex, std::string text, bool transient) {
  if (ex->stage == Exchange::Stage::in_flight) {
    auto& kept = outcomes[ex->webview];
    // Only the latest few are asked about; older ones go.
    while (kept.size() >= 64) kept.erase(kept.begin());
    const auto* req = std::get_if<FetchRequest>(&ex->what);
    const std::uint64_t size = req ? body_size(*req) : 0;
    // body_read counts bytes handed to curl, not bytes the server confirmed. Of 1000 bytes, 1000
    // read gives true and 999 false; a request without a body gives false.
    kept[ex->rid] = Outcome{transient, size > 0 && ex->body_read >= size};
  }
  // curl holds a raw pointer to the exchange, so its handle goes before the table's reference
  // does.
  detach(*ex);
  forget(ex->webview, ex->rid);
  // Emptied before the call, so the send is answered once; an exchange that was never sent has no
  // reply to give.
  if (auto reply = std::exchange(ex->send_reply, nullptr)) reply(Answer::fail(std::move(text)));
}

void Engine::Impl::answer(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<Body>& body,
                          const std::string& url) {
  body->rid = next_rid++;
  body->webview = ex->webview;
  // If fetch gave id 7 and the body gets 8, 7 is unknown from here on and the page reads with 8.
  forget(ex->webview, ex->rid);
  tables[ex->webview][body->rid] = body;
  ex->stage = Exchange::Stage::answered;
  Json headers = Json::array();
  // Pairs instead of an object, so repeated names and their order survive.
  for (auto& [name, value] : ex->response_headers) headers.push_back(Json::array({name, value}));
  Json response = {
      {"status", ex->status},
      {"statusText", std::string(reason_phrase(ex->status))},
      {"headers", std::move(headers)},
      {"url", url},
      {"rid", body->rid},
  };
  if (auto reply = std::exchange(ex->send_reply, nullptr)) reply(Answer::ok(std::move(response)));
}

void Engine::Impl::do_fetch(std::uint64_t view, std::string origin, const Json& args,
                            std::optional<std::string> payload, const bridge::Scope& scope, const Reply& reply) {
  auto prepared = prepare_fetch(args, std::move(payload), scope);
  if (!prepared) return reply(Answer::fail(prepared.error()));
  auto ex = std::make_shared<Exchange>();
  ex->rid = next_rid++;
  ex->webview = view;
  ex->origin = std::move(origin);
  ex->scope = scope;
  if (auto* r = std::get_if<FetchRequest>(&*prepared))
    ex->what = std::move(*r);
  else
    ex->what = std::get<LocalResponse>(std::move(*prepared));
  tables[view][ex->rid] = ex;
  reply(Answer::ok(ex->rid));
}

void Engine::Impl::do_send(std::uint64_t view, std::uint64_t rid, Reply reply) {
  auto ex = find<Exchange>(view, rid);
  // The cancel handle is taken once: a second send of the same request finds it gone.
  if (!ex || ex->stage != Exchange::Stage::registered) return reply(Answer::fail(failure::canceled));
  if (shutting_down) {
    forget(view, rid);
    return reply(Answer::fail(failure::canceled));
  }
  ex->stage = Exchange::Stage::in_flight;
  ex->send_reply = std::move(reply);
  // Taken once per send, not per redirect hop; head_arrived passes it to the jar with the cookies
  // of each answer.
  ex->jar_epoch = jar.epoch();
  if (auto* local = std::get_if<LocalResponse>(&ex->what)) {
    auto body = std::make_shared<Body>();
    // No transfer will end this body, so it is marked ended at once; with no bytes, the first read
    // gets the end marker.
    body->ended = true;
    if (!local->bytes.empty()) {
      body->buffered = local->bytes.size();
      body->pieces.push_back(std::move(local->bytes));
    }
    ex->status = 200;
    ex->response_headers = {{"content-type", local->content_type}};
    answer(ex, body, local->url);
    return;
  }
  if (auto failure = start_hop(ex)) fail_send(ex, *failure);
}

// Succeeds for an unknown id too. A pending send is failed first, then the cancel itself is
// answered.
void Engine::Impl::do_cancel(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
  if (auto ex = find<Exchange>(view, rid)) fail_send(ex, failure::canceled);
  reply(Answer::ok(nullptr));
}

void Engine::Impl::do_progress(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
  auto ex = find<Exchange>(view, rid);
  if (!ex) return reply(Answer::fail(bad_resource(rid)));
  std::size_t total = 0;
  if (auto* r = std::get_if<FetchRequest>(&ex->what)) total = body_size(*r);
  reply(Answer::ok(Json{{"sent", static_cast<std::uint64_t>(ex->sent)}, {"total", total}}));
}

void Engine::Impl::do_outcome(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
  auto t = outcomes.find(view);
  if (t == outcomes.end() || !t->second.contains(rid)) return reply(Answer::fail(bad_resource(rid)));
  // Copied before the erase: an outcome can be asked for once.
  const Outcome o = t->second[rid];
  t->second.erase(rid);
  reply(Answer::ok(Json{{"transient", o.transient}, {"bodySent", o.body_sent}}));
}

void Engine::Impl::do_clear_cookies(const Reply& reply) {
  jar.clear();
  reply(Answer::ok(nullptr));
}

void Engine::Impl::drop_webview(std::uint64_t view) {
  // The page that queued these uploads is gone; those not started yet go with it. Those on the wire go on
  // to their end: cut off once their bytes were out, the service could still store one after the next page
  // had looked for it and sent it again. Only the upload listener hears how each ended.
  if (auto run = upload_runs.find(view); run != upload_runs.end()) {
    if (!shutting_down) {
      for (const auto& wire : run->second.on_wire) orphan_upload(view, wire.id);
    }
    upload_runs.erase(run);
  }
  // A pause was the gone page's: the next page knows nothing of it and would wait for uploads that never
  // start.
  uploads_paused = false;
  outcomes.erase(view);
  auto t = tables.find(view);
  if (t == tables.end()) return;
  auto table = std::move(t->second);
  tables.erase(t);
  for (auto& [rid, resource] : table) {
    if (auto* ex = std::get_if<std::shared_ptr<Exchange>>(&resource)) {
      fail_send(*ex, failure::canceled);
    } else {
      drop_body(std::get<std::shared_ptr<Body>>(resource));
    }
  }
}

void Engine::Impl::orphan_upload(std::uint64_t view, const std::string& id) {
  std::shared_ptr<Exchange> ex;
  if (auto t = tables.find(view); t != tables.end()) {
    for (auto& [rid, resource] : t->second) {
      auto* found = std::get_if<std::shared_ptr<Exchange>>(&resource);
      if (found && (*found)->upload_id == id && (*found)->stage == Exchange::Stage::in_flight) {
        ex = *found;
        break;
      }
    }
  }
  if (!ex || !settings.uploads) return;
  forget(view, ex->rid);
  ex->webview = orphaned_view;
  tables[orphaned_view][ex->rid] = ex;
  ex->send_reply = [this, id, rid = ex->rid](Answer answer) {
    if (answer.failed()) {
      bool body_sent = false;
      if (auto kept = outcomes.find(orphaned_view); kept != outcomes.end()) {
        if (auto o = kept->second.find(rid); o != kept->second.end()) {
          body_sent = o->second.body_sent;
          kept->second.erase(o);
        }
      }
      settings.uploads->upload_unanswered(id, body_sent);
      return;
    }
    settings.uploads->upload_answered(id, answer.value.value("status", 0));
    // Nobody reads the answer's body. Dropped once the current call stack is done: this may run inside a
    // curl callback, where no transfer may be removed.
    const std::uint64_t body_rid = answer.value.value("rid", std::uint64_t{0});
    post([this, body_rid] {
      if (auto body = find<Body>(orphaned_view, body_rid)) drop_body(body);
    });
  };
}

}  // namespace tarnwick::http_bridge
