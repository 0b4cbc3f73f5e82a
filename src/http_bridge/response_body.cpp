// Response bodies: bytes buffered from the transfer until the page reads them, the transfer paused while
// the page falls behind.
#include <utility>

#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {

using bridge::Answer;
using bridge::Reply;

size_t Engine::Impl::on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t total = size * count;
  if (ex->redirect_to || !ex->body) return total;  // a redirect's own body is not wanted
  Body& body = *ex->body;
  Impl* self = current;
  if (body.buffered >= self->settings.body_buffer_limit) {
    // The page reads slower than the network delivers: hold the transfer until it catches up.
    body.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  body.pieces.emplace_back(data, total);
  body.buffered += total;
  self->serve_reader(ex->body);
  if (!body.upload_id.empty()) self->upload_body_changed(ex->body);
  return total;
}

void Engine::Impl::serve_reader(const std::shared_ptr<Body>& body) {
  if (!body->reader) return;
  if (body->buffered > 0) {
    std::string chunk;
    chunk.reserve(body->buffered + 1);
    for (auto& piece : body->pieces) chunk += piece;
    body->pieces.clear();
    body->buffered = 0;
    chunk += '\0';
    auto reader = std::exchange(body->reader, nullptr);
    reader(Answer::raw(std::move(chunk)));
    resume(body);
    return;
  }
  if (!body->ended) return;
  forget(body->webview, body->rid);
  auto reader = std::exchange(body->reader, nullptr);
  if (const auto& error = body->error)
    reader(Answer::fail(*error));
  else
    reader(Answer::raw(std::string(1, '\x01')));
}

// Never called from inside a curl callback: a body is only paused by its write callback, and a paused
// transfer delivers nothing until it is resumed here.
void Engine::Impl::resume(const std::shared_ptr<Body>& body) {
  if (!body->paused || body->buffered >= settings.body_buffer_limit) return;
  body->paused = false;
  if (auto ex = body->transfer.lock(); ex && ex->easy) curl_easy_pause(ex->easy.get(), CURLPAUSE_CONT);
}

void Engine::Impl::do_read_body(std::uint64_t view, std::uint64_t rid, Reply reply) {
  auto body = find<Body>(view, rid);
  if (!body) return reply(Answer::fail(bad_resource(rid)));
  if (body->reader)
    return reply(Answer::fail("the body of resource " + std::to_string(rid) + " is already being read"));
  body->reader = std::move(reply);
  serve_reader(body);
}

void Engine::Impl::do_cancel_body(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
  if (auto body = find<Body>(view, rid)) drop_body(body);
  reply(Answer::ok(nullptr));
}

void Engine::Impl::drop_body(const std::shared_ptr<Body>& body) {
  forget(body->webview, body->rid);
  if (auto ex = body->transfer.lock()) {
    detach(*ex);
    ex->body.reset();
  }
  body->transfer.reset();
  body->pieces.clear();
  body->buffered = 0;
  if (auto reader = std::exchange(body->reader, nullptr)) reader(Answer::raw(std::string(1, '\x01')));
}

}  // namespace tarnwick::http_bridge
