// Which proxy a request goes through: the page's own, else the environment's variables, else the
// desktop's settings. The desktop's are looked up on a thread of their own: a first lookup may fetch a PAC
// file, and the worker must go on driving the other transfers meanwhile.
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {
namespace {

std::optional<std::string> env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

ProxyChoice choose_proxy(const FetchRequest& req) {
  const bool https = req.url.scheme == "https";
  ProxyChoice choice;
  if (req.proxy) {
    choice.proxy = https ? req.proxy->https : req.proxy->http;
    if (!choice.proxy) choice.proxy = req.proxy->all;
    choice.no_proxy = req.proxy->no_proxy;
  } else if (!std::getenv("REQUEST_METHOD")) {
    // Upper case first, as for every variable here; libcurl on its own would skip HTTP_PROXY.
    choice.proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
    if (!choice.proxy) choice.proxy = env("ALL_PROXY", "all_proxy");
    choice.no_proxy = env("NO_PROXY", "no_proxy");
    // The variables win; the desktop's settings count where they name no proxy.
    choice.ask_desktop = !choice.proxy;
  }
  return choice;
}

void apply_proxy(CURL* h, const ProxyChoice& choice) {
  // An empty proxy turns off libcurl's own reading of the environment. Inside a CGI-style environment
  // (REQUEST_METHOD set) HTTP_PROXY may come from a request header, so no proxy is used at all.
  curl_easy_setopt(h, CURLOPT_PROXY, choice.proxy ? choice.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, choice.no_proxy ? choice.no_proxy->c_str() : "");
}

// Requests to one origin share one lookup (a page of thumbnails asks once); each origin has its own, so a
// resolver slow for one server holds no request to another. An upload also takes an answer of the last few
// seconds: a run of small files asks a few times, not once per file.
void Engine::Impl::ask_desktop_proxy(const std::shared_ptr<Exchange>& ex) {
  if (!settings.desktop_proxy) return;
  const Url& url = ex->request().url;
  const std::string origin = url.origin();
  if (auto known = proxy_known.find(origin); known != proxy_known.end() && !ex->upload_id.empty()) {
    if (std::chrono::steady_clock::now() - known->second.at < proxy_answer_life) {
      ex->proxy.proxy = known->second.proxy;
      return;
    }
    proxy_known.erase(known);
  }
  auto& waiting = proxy_waiters[origin];
  waiting.emplace_back(ex, ex->hop);
  ex->proxy_pending = true;
  if (waiting.size() > 1) return;
  try {
    std::thread([lookup = settings.desktop_proxy, url, origin, mailbox = mailbox] {
      auto proxy = lookup(url);
      mailbox->post([origin, proxy = std::move(proxy)](Impl& self) { self.desktop_proxy_known(origin, proxy); });
    }).detach();
  } catch (const std::system_error&) {
    // No thread to ask on: the request goes direct, as with a resolver that cannot answer.
    proxy_waiters.erase(origin);
    ex->proxy_pending = false;
  }
}

void Engine::Impl::desktop_proxy_known(const std::string& origin, const std::optional<std::string>& proxy) {
  if (shutting_down) return;
  const auto it = proxy_waiters.find(origin);
  if (it == proxy_waiters.end()) return;
  const auto waiting = std::move(it->second);
  proxy_waiters.erase(it);
  proxy_known[origin] = {proxy, std::chrono::steady_clock::now()};
  for (const auto& [weak, hop] : waiting) {
    const auto ex = weak.lock();
    if (!ex || ex->hop != hop || !ex->proxy_pending) continue;
    ex->proxy.proxy = proxy;
    ex->proxy_pending = false;
    continue_hop(ex);
  }
}

}  // namespace tarnwick::http_bridge
