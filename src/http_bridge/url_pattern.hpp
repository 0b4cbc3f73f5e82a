// The URL Pattern syntax, constructor-string form ("https://*.example.com/*"), as far as the bridge's scope
// needs it: per-component patterns with literal text, "*" wildcards, ":name" segments, "(regex)" groups,
// "{...}" groups and the ?, * and + modifiers. Matching runs in time linear in the URL (RE2): the URLs come
// from the page, and a backtracking matcher would let a long one exhaust the worker's stack or time.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"
#include "http_bridge/url.hpp"

namespace re2 {
class RE2;
}

namespace tarnwick::http_bridge {

class UrlPattern {
 public:
  // Parses a constructor string. The scope's widenings are applied here: a missing or empty query or
  // fragment becomes "*", and a missing or empty path, or "/", becomes "*". Components left out before the
  // last one given match only the empty value (no port given: only the scheme's default port; no user
  // name given: only URLs without credentials); components left out after it match anything.
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

  bool matches(const Url& url) const;

  // The component patterns in URL order (protocol, username, password, hostname, port, pathname, search,
  // hash), for diagnostics and tests.
  const std::array<std::string, 8>& components() const { return sources_; }

 private:
  std::array<std::string, 8> sources_;
  std::array<std::shared_ptr<const re2::RE2>, 8> compiled_;
};

// Deny patterns first (a match refuses; a deny pattern that does not parse refuses everything), then the
// URL is allowed as soon as one allow pattern matches.
bool scope_allows(const bridge::Scope& scope, const Url& url);

}  // namespace tarnwick::http_bridge
