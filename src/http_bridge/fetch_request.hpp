// "plugin:http|fetch" arguments turned into a request the client can send, with the bridge's rules applied
// in their fixed order: method, headers, scheme, scope, dangerous settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/bridge.hpp"
#include "http_bridge/url.hpp"

namespace tarnwick::http_bridge {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Proxies the page named itself; without them the environment decides.
struct ProxySettings {
  std::optional<std::string> all, http, https;
  std::optional<std::string> no_proxy;
};

// A file the user chose, sent from disk in the middle of the body: the body's first `at` bytes, then the
// granted file's bytes, then the rest. The page never holds the file's bytes.
struct FileSplice {
  std::string grant;
  std::size_t at = 0;
  // The size the page took the file to have. Nothing is sent when the file on disk is of another size: a
  // page that lost track of a file's bytes must not have it stored cut short or empty.
  std::optional<std::uint64_t> size;
};

struct FetchRequest {
  std::string method;
  Url url;
  HeaderPairs headers;              // the page's own, names in lower case, forbidden names already dropped
  std::optional<std::string> body;  // absent when empty
  std::optional<FileSplice> file;
  unsigned max_redirections = 10;
  std::optional<long> connect_timeout_ms;
  std::optional<ProxySettings> proxy;
};

// A data: URL, answered without the network.
struct LocalResponse {
  std::string url;
  std::string content_type;
  std::string bytes;
};

using PreparedFetch = std::variant<FetchRequest, LocalResponse>;

// `args` is the call's argument object (holding `clientConfig`); `payload` is the raw body sent beside it,
// which takes the place of `data`. Fails with the text the page sees.
std::expected<PreparedFetch, std::string> prepare_fetch(const bridge::Json& args, std::optional<std::string> payload,
                                                        const bridge::Scope& scope);

// The longest URL the bridge will parse, match or send, in bytes; the page may hand it any text at all.
inline constexpr std::size_t max_url_bytes = 64 * 1024;

// Whether the request may go to `url`: the failure text when it may not. Checked for the first URL and again
// for every redirect, so that a server cannot send the request somewhere the page itself could not.
std::optional<std::string> refuse_destination(const Url& url, const bridge::Scope& scope);

// The failure texts of fetch requests, built here only. The page passes them on unchanged and its tests
// expect them word for word, so their wording (the URL in brackets included) must not change.
namespace failure {
std::string not_allowed(const std::string& url);
std::string too_long(std::size_t bytes);
std::string sending(const std::string& url);
std::string redirect(const std::string& url);
std::string transport(const std::string& description, const std::string& url);
inline constexpr const char* canceled = "Request canceled";
}  // namespace failure

}  // namespace tarnwick::http_bridge
