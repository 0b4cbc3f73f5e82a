// Redirects, followed here hop by hop (curl follows none itself), so that every target is checked against
// the scope and credentials are not handed to another server.
#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void Engine::Impl::follow_redirect(const std::shared_ptr<Exchange>& ex) {
  FetchRequest& req = ex->request();
  Url target = std::move(*ex->redirect_to);
  ex->redirect_to.reset();
  ++ex->redirects;
  const int status = ex->status;
  if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.reset();
    req.file.reset();
    std::erase_if(req.headers, [](const auto& h) {
      return h.first == "content-type" || h.first == "content-encoding" || h.first == "content-language" ||
             h.first == "content-location";
    });
  }
  if (target.host != req.url.host || target.effective_port() != req.url.effective_port()) {
    // Credentials meant for one server are not handed to another.
    std::erase_if(req.headers, [](const auto& h) {
      return h.first == "authorization" || h.first == "cookie" || h.first == "proxy-authorization" ||
             h.first == "www-authenticate";
    });
  }
  req.url = std::move(target);
  if (auto failure = start_hop(ex)) fail_send(ex, *failure);
}

}  // namespace tarnwick::http_bridge
