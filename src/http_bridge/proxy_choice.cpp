// Which proxy a request goes through: the page's own, else the environment's variables, else the
// desktop's settings.
#include <cstdlib>

#include "http_bridge/engine_worker.hpp"
#include "http_bridge/system_proxy.hpp"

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

void set_proxy(CURL* h, const FetchRequest& req) {
  const bool https = req.url.scheme == "https";
  std::optional<std::string> proxy, no_proxy;
  if (req.proxy) {
    proxy = https ? req.proxy->https : req.proxy->http;
    if (!proxy) proxy = req.proxy->all;
    no_proxy = req.proxy->no_proxy;
  } else if (!std::getenv("REQUEST_METHOD")) {
    // Upper case first, as for every variable here; libcurl on its own would skip HTTP_PROXY.
    proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
    if (!proxy) proxy = env("ALL_PROXY", "all_proxy");
    no_proxy = env("NO_PROXY", "no_proxy");
    // The variables win; the desktop's settings count where they name no proxy.
    if (!proxy) proxy = system_proxy_for(req.url);
  }
  // An empty proxy turns off libcurl's own reading of the environment. Inside a CGI-style environment
  // (REQUEST_METHOD set) HTTP_PROXY may come from a request header, so no proxy is used at all.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
}

}  // namespace tarnwick::http_bridge
