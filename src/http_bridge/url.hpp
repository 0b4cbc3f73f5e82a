// URLs as the page's own URL parser sees them, for the two schemes the bridge sends to the network. Parsing
// here (rather than leaving it to libcurl) keeps the scope check, the cookie jar and the URL reported back to
// the page working on one and the same canonical form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http_bridge {

struct Url {
  std::string scheme;  // lower case, without ":"
  // http and https only; the other schemes keep the text after "scheme:" in `opaque`.
  std::string username, password;     // percent-encoded
  std::string host;                   // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path = "/";
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string opaque;

  bool special() const { return scheme == "http" || scheme == "https"; }
  std::uint16_t effective_port() const { return port ? *port : (scheme == "https" ? 443 : 80); }
  std::string href() const;
  // "scheme://host[:port]"
  std::string origin() const;
  // The URL without its fragment: what goes to the network.
  std::string without_fragment() const;
};

// Parses an absolute URL. The error is a short reason in the words of the usual URL parser ("empty host",
// "invalid port number", ...).
std::expected<Url, std::string> parse_url(std::string_view input);

// Resolves a reference (a redirect's Location) against `base`.
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);

}  // namespace tarnwick::http_bridge
