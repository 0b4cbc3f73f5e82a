#include "http_bridge/system_proxy.hpp"

#include <gio/gio.h>

#include <string_view>

#include "lib/glib_handles.hpp"

namespace tarnwick::http_bridge {
namespace {

// One of the resolver's answers in libcurl's form; nullopt for kinds libcurl cannot use.
std::optional<std::string> curl_form(std::string_view uri) {
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = uri.substr(0, colon), rest = uri.substr(colon);
  if (kind == "http" || kind == "https" || kind == "socks4" || kind == "socks4a") return std::string(uri);
  // GIO's SOCKS 5 hands the proxy the host name; "socks5h" is how libcurl is told to do the same, so that a
  // proxy-only network needs no DNS of its own. A bare "socks" lets GIO pick the version: 5 first.
  if (kind == "socks5" || kind == "socks") return "socks5h" + std::string(rest);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> system_proxy_for(const Url& url) {
  // Only the origin: the path and query may carry what a PAC script (or whoever logs its calls) should not see,
  // and the desktop's rules are by scheme, host and port.
  const std::string target = url.origin() + "/";
  GError* raw_error = nullptr;
  GStrvPtr proxies(g_proxy_resolver_lookup(g_proxy_resolver_get_default(), target.c_str(), nullptr, &raw_error));
  GErrorPtr error(raw_error);
  // A resolver that cannot answer (a PAC file that failed to load) leaves the request to go direct, as it
  // would with no settings at all.
  if (!proxies) return std::nullopt;
  // In order of preference; the first one libcurl can use is taken.
  for (gchar** entry = proxies.get(); *entry; ++entry) {
    const std::string_view uri(*entry);
    if (uri == "direct://") return std::nullopt;
    if (auto proxy = curl_form(uri)) return proxy;
  }
  return std::nullopt;
}

}  // namespace tarnwick::http_bridge
