// The response head as curl hands it over, line by line: status, header fields, the cookies it sets, and
// whether it redirects.
#include "http_bridge/engine_worker.hpp"
#include "http_bridge/http_text.hpp"

namespace tarnwick::http_bridge {

size_t Engine::Impl::on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t total = size * count;
  HeadLine head = parse_head_line(std::string_view(data, total));
  if (head.kind == HeadLine::Kind::status) {
    ex->status = head.status;
    ex->response_headers.clear();
    ex->head_done = false;
  } else if (head.kind == HeadLine::Kind::end) {
    if (ex->head_done || (ex->status >= 100 && ex->status < 200)) return total;
    ex->head_done = true;
    Impl* self = current;
    auto it = self->active.find(ex->easy.get());
    if (it == self->active.end()) return total;
    if (!self->head_arrived(it->second)) return 0;
  } else if (ex->head_done) {
    // Trailers after a chunked body are not part of the response the page sees.
  } else if (head.kind == HeadLine::Kind::continuation && !ex->response_headers.empty()) {
    ex->response_headers.back().second += " " + head.value;
  } else if (head.kind == HeadLine::Kind::field) {
    ex->response_headers.emplace_back(std::move(head.name), std::move(head.value));
  }
  return total;
}

// The response head is complete. Returns false to abort the transfer (the reason is in ex.failure).
bool Engine::Impl::head_arrived(const std::shared_ptr<Exchange>& ex) {
  FetchRequest& req = ex->request();
  std::vector<std::string> cookies;
  std::optional<std::string> location;
  for (auto& [name, value] : ex->response_headers) {
    if (name == "set-cookie")
      cookies.push_back(value);
    else if (name == "location" && !location)
      location = value;
  }
  if (!cookies.empty()) jar.store_answer(ex->jar_epoch, req.url, cookies);

  if (is_redirect(ex->status) && location && req.max_redirections > 0) {
    auto target = resolve_url(req.url, *location);
    if (target && target->special()) {
      if (ex->redirects >= req.max_redirections) {
        ex->failure = failure::redirect(req.url.href());
        return false;
      }
      if (!target->fragment) target->fragment = req.url.fragment;
      // Nothing is sent to a hop outside the scope; the transfer of this answer ends here.
      if (auto refusal = refuse_destination(*target, ex->scope)) {
        ex->failure = std::move(*refusal);
        return false;
      }
      ex->redirect_to = std::move(*target);
      return true;
    }
  }
  for (auto& [name, value] : ex->response_headers) {
    for (const std::string* text : {&name, &value}) {
      if (auto error = utf8_error(*text)) {
        ex->failure = std::move(*error);
        return false;
      }
    }
  }
  auto body = std::make_shared<Body>();
  body->transfer = ex;
  ex->body = body;
  answer(ex, body, req.url.href());
  return true;
}

}  // namespace tarnwick::http_bridge
