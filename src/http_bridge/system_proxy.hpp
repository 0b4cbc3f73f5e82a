// The desktop's proxy settings, for requests the environment names no proxy for. libcurl reads only the
// environment; a clinic whose proxy is set in the desktop's network settings (GNOME's settings, a PAC file,
// libproxy's sources) is reached through GLib's GProxyResolver, which glib-networking fills in.
#pragma once

#include <optional>
#include <string>

#include "http_bridge/url.hpp"

namespace tarnwick::http_bridge {

// The proxy the desktop names for requests to `url`, in libcurl's form ("http://host:port",
// "socks5h://host:port"); nullopt to go direct. Blocks while the resolver works: settings are answered from
// memory, a PAC file is fetched once and then kept by the resolver. The engine calls it on a thread of its own.
std::optional<std::string> system_proxy_for(const Url& url);

}  // namespace tarnwick::http_bridge
