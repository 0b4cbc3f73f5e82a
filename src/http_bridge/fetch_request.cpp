#include "http_bridge/fetch_request.hpp"

#include "bridge/args.hpp"
#include "http_bridge/http_text.hpp"
#include "http_bridge/url_pattern.hpp"
#include "lib/text.hpp"

namespace tarnwick::http_bridge {

namespace failure {
std::string not_allowed(const std::string& url) { return "url not allowed on the configured scope: " + url; }
std::string too_long(std::size_t bytes) {
  return "url too long: " + std::to_string(bytes) + " bytes, at most " + std::to_string(max_url_bytes);
}
std::string sending(const std::string& url) { return "error sending request for url (" + url + ")"; }
std::string redirect(const std::string& url) { return "error following redirect for url (" + url + ")"; }
std::string transport(const std::string& description, const std::string& url) {
  return description + " for url (" + url + ")";
}
}  // namespace failure

namespace {

using bridge::Json;

// How an argument failure names the value it got. The page passes failure texts on as they are, so their
// wording is part of the bridge's interface and stays as it is, type names included: "sequence" for an
// array, "map" for an object, and below "u8" for a byte and "struct ClientConfig" for the config object.
std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    default:
      return "integer `" + v.dump() + "`";
  }
}

// Argument binding failures read like the other commands' ("invalid args `clientConfig` for command ...").
struct BindError {
  std::string reason;
};

std::string args_failure(const std::string& reason) {
  return bridge::invalid_args_text("clientConfig", "fetch", reason);
}

std::expected<std::string, BindError> text_field(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return std::unexpected(BindError{std::string("missing field `") + key + "`"});
  if (!it->is_string()) return std::unexpected(BindError{"invalid type: " + json_kind(*it) + ", expected a string"});
  return it->get<std::string>();
}

std::expected<std::optional<unsigned long long>, BindError> unsigned_field(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<long long>() >= 0)) {
    return std::unexpected(BindError{"invalid type: " + json_kind(*it) + ", expected an unsigned integer"});
  }
  return it->get<unsigned long long>();
}

std::optional<std::string> proxy_url(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object() && entry.contains("url") && entry["url"].is_string()) return entry["url"].get<std::string>();
  return std::nullopt;
}

std::optional<ProxySettings> proxy_settings(const Json& config) {
  auto it = config.find("proxy");
  if (it == config.end() || !it->is_object()) return std::nullopt;
  ProxySettings p;
  for (auto [key, slot] : {std::pair{"all", &p.all}, std::pair{"http", &p.http}, std::pair{"https", &p.https}}) {
    if (it->contains(key)) {
      const Json& entry = (*it)[key];
      *slot = proxy_url(entry);
      if (entry.is_object() && entry.contains("noProxy") && entry["noProxy"].is_string()) {
        p.no_proxy = entry["noProxy"].get<std::string>();
      }
    }
  }
  return p;
}

}  // namespace

std::optional<std::string> refuse_destination(const Url& url, const bridge::Scope& scope) {
  // Parsing can lengthen a URL (percent-encoding), and a redirect's is the server's choice.
  const std::string href = url.href();
  if (href.size() > max_url_bytes) return failure::too_long(href.size());
  if (!scope_allows(scope, url)) return failure::not_allowed(href);
  return std::nullopt;
}

std::expected<PreparedFetch, std::string> prepare_fetch(const Json& args, std::optional<std::string> payload,
                                                        const bridge::Scope& scope) {
  const auto given = bridge::Args(args, "fetch").required("clientConfig");
  if (!given) return std::unexpected(given.error());
  const Json& config = **given;
  if (!config.is_object()) {
    return std::unexpected(args_failure("invalid type: " + json_kind(config) + ", expected struct ClientConfig"));
  }

  auto method = text_field(config, "method");
  if (!method) return std::unexpected(args_failure(method.error().reason));
  auto url_text = text_field(config, "url");
  if (!url_text) return std::unexpected(args_failure(url_text.error().reason));
  if (url_text->size() > max_url_bytes) return std::unexpected(failure::too_long(url_text->size()));
  auto url = parse_url(*url_text);
  if (!url) return std::unexpected(args_failure(url.error()));

  // Header pairs are checked for shape now and for content below, in the order of the rules.
  std::vector<std::pair<std::string, std::string>> raw_headers;
  if (auto it = config.find("headers"); it != config.end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected(args_failure("invalid type: " + json_kind(*it) + ", expected a sequence"));
    for (const Json& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::unexpected(args_failure("invalid type: " + json_kind(pair) + ", expected a tuple of 2 strings"));
      }
      raw_headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }

  std::optional<std::string> body = std::move(payload);
  if (auto it = config.find("data"); !body && it != config.end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected(args_failure("invalid type: " + json_kind(*it) + ", expected a sequence"));
    std::string bytes;
    bytes.reserve(it->size());
    for (const Json& b : *it) {
      if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255) {
        return std::unexpected(args_failure("invalid value: " + json_kind(b) + ", expected u8"));
      }
      bytes += static_cast<char>(b.get<int>());
    }
    body = std::move(bytes);
  }
  if (body && body->empty()) body.reset();

  std::optional<FileSplice> file;
  if (auto it = config.find("fileBody"); it != config.end() && !it->is_null()) {
    const Json& f = *it;
    if (!f.is_object() || !f.contains("grant") || !f["grant"].is_string() || !f.contains("at") ||
        !f["at"].is_number_unsigned() || f["at"].get<std::uint64_t>() > (body ? body->size() : 0)) {
      return std::unexpected(args_failure("invalid value: " + json_kind(f) + ", expected a file body {grant, at}"));
    }
    file = FileSplice{f["grant"].get<std::string>(), static_cast<std::size_t>(f["at"].get<std::uint64_t>()), {}};
    if (f.contains("size") && !f["size"].is_null()) {
      if (!f["size"].is_number_unsigned()) {
        return std::unexpected(
            args_failure("invalid value: " + json_kind(f) + ", expected a file body {grant, at, size}"));
      }
      file->size = f["size"].get<std::uint64_t>();
    }
  }

  auto max_redirections = unsigned_field(config, "maxRedirections");
  if (!max_redirections) return std::unexpected(args_failure(max_redirections.error().reason));
  auto connect_timeout = unsigned_field(config, "connectTimeout");
  if (!connect_timeout) return std::unexpected(args_failure(connect_timeout.error().reason));
  const bool danger = config.contains("danger") && !config["danger"].is_null();

  // The rules below run in a fixed order: a request that breaks several fails with the first one's text.
  if (!valid_method(*method)) return std::unexpected("invalid HTTP method");

  // Header names the page may not set are dropped silently; the rest must be well formed.
  HeaderPairs headers;
  for (auto& [name, value] : raw_headers) {
    if (!valid_header_name(name)) return std::unexpected("invalid HTTP header name");
    std::string lower = text::ascii_lowercase(name);
    if (forbidden_request_header(lower)) continue;
    if (!valid_header_value(value)) return std::unexpected("failed to parse header value");
    headers.emplace_back(std::move(lower), std::move(value));
  }

  // A data: URL is answered here, without the network; schemes other than http and https are refused.
  if (url->scheme == "data") {
    std::string_view rest = url->opaque;
    rest = rest.substr(0, rest.find('#'));
    auto decoded = decode_data_url(rest);
    if (!decoded) return std::unexpected(decoded.error());
    return LocalResponse{url->href(), std::move(decoded->content_type), std::move(decoded->bytes)};
  }
  if (!url->special()) return std::unexpected("scheme " + url->scheme + " not supported");

  if (auto refusal = refuse_destination(*url, scope)) return std::unexpected(std::move(*refusal));

  // Certificate and host name checks cannot be turned off: a request that asks for it is refused.
  if (danger) return std::unexpected("dangerous settings used but are not enabled");

  FetchRequest request;
  request.method = std::move(*method);
  request.url = std::move(*url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.file = std::move(file);
  if (*max_redirections)
    request.max_redirections = static_cast<unsigned>(std::min<unsigned long long>(**max_redirections, 1000));
  if (*connect_timeout)
    request.connect_timeout_ms = static_cast<long>(std::min<unsigned long long>(**connect_timeout, 1u << 30));
  request.proxy = proxy_settings(config);
  return request;
}

}  // namespace tarnwick::http_bridge
