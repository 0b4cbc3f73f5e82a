#include "http_bridge/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "lib/text.hpp"

namespace tarnwick::http_bridge {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class EncodeSet { path, query, fragment, userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return needs_encoding(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// The numeric forms the URL standard accepts in a host: decimal, 0x-hex and 0-octal parts.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (is_digit(c))
      d = c - '0';
    else if (radix == 16 && text::hex_value(c) >= 0)
      d = text::hex_value(c);
    else
      return std::nullopt;
    if (d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xffffffffull * 256) return std::nullopt;  // far beyond any valid address; stop growing
  }
  return value;
}

// The dot-separated parts of a host name, empty ones included ("a..b." gives "a", "", "b", "").
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view inside) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) {
    return std::unexpected("invalid IPv6 address");
  }
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::unexpected("empty host");
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  std::string host = text::percent_decode(raw);
  for (unsigned char c : host) {
    // No IDNA tables here; the service and the local host have ASCII names.
    if (c >= 0x80) return std::unexpected("invalid international domain name");
  }
  host = text::ascii_lowercase(host);
  if (host.empty()) return std::unexpected("empty host");
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || std::strchr("#%/:<>?@[\\]^|", c) != nullptr) {
      return std::unexpected("invalid domain character");
    }
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool single_dot(std::string_view s) { return s == "." || text::ascii_lowercase(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = text::ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string normalize_path(std::string_view raw) {
  std::vector<std::string> segments;
  // `raw` starts at the first slash after the authority (or is empty).
  size_t pos = raw.empty() ? 0 : 1;
  if (raw.empty()) return "/";
  while (true) {
    size_t end = raw.find_first_of("/\\", pos);
    bool last = end == std::string_view::npos;
    std::string_view seg = raw.substr(pos, last ? std::string_view::npos : end - pos);
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, EncodeSet::path));
    }
    if (last) break;
    pos = end + 1;
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::without_fragment() const {
  if (!special()) return scheme + ":" + opaque;
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  if (!special()) return scheme + ":" + opaque;
  std::string out = without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) {
    return std::unexpected("relative URL without a base");
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected("relative URL without a base");
    }
  }
  Url url;
  url.scheme = text::ascii_lowercase(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!url.special()) {
    url.opaque = std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t sep = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, sep), EncodeSet::userinfo);
    if (sep != std::string_view::npos) url.password = percent_encode(userinfo.substr(sep + 1), EncodeSet::userinfo);
    if (authority.empty()) return std::unexpected("empty host");
  }

  std::string_view host_text = authority, port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (size_t sep = authority.find(':'); sep != std::string_view::npos) {
    host_text = authority.substr(0, sep);
    has_port = true;
    port_text = authority.substr(sep + 1);
  }

  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host = *host;

  if (has_port && !port_text.empty()) {
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos || port_text.size() > 5) {
      return std::unexpected("invalid port number");
    }
    unsigned long port = std::stoul(std::string(port_text));
    if (port > 65535) return std::unexpected("invalid port number");
    if (port != url.effective_port()) url.port = static_cast<std::uint16_t>(port);
  }

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), EncodeSet::query);
    rest = rest.substr(0, question);
  }
  url.path = normalize_path(rest);
  return url;
}

std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);

  // An absolute reference carries its own scheme.
  size_t scheme_end = 0;
  while (scheme_end < reference.size() &&
         (is_alpha(reference[scheme_end]) ||
          (scheme_end > 0 && (is_digit(reference[scheme_end]) || reference[scheme_end] == '+' ||
                              reference[scheme_end] == '-' || reference[scheme_end] == '.')))) {
    ++scheme_end;
  }
  if (scheme_end > 0 && scheme_end < reference.size() && reference[scheme_end] == ':') return parse_url(reference);

  if (!base.special()) return std::unexpected("relative URL without a base");
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  std::string prefix = base.scheme + ":";
  if (reference.size() >= 2 && slash(reference[0]) && slash(reference[1])) {
    return parse_url(prefix + std::string(reference));
  }
  std::string authority = "//";
  if (!base.username.empty() || !base.password.empty()) {
    authority += base.username;
    if (!base.password.empty()) authority += ":" + base.password;
    authority += "@";
  }
  authority += base.host;
  if (base.port) authority += ":" + std::to_string(*base.port);

  std::string query = base.query ? "?" + *base.query : "";
  std::string text;
  if (reference.empty()) {
    text = base.path + query;
  } else if (slash(reference.front())) {
    text = std::string(reference);
  } else if (reference.front() == '?') {
    text = base.path + std::string(reference);
  } else if (reference.front() == '#') {
    text = base.path + query + std::string(reference);
  } else {
    text = base.path.substr(0, base.path.rfind('/') + 1) + std::string(reference);
  }
  return parse_url(prefix + authority + text);
}

}  // namespace tarnwick::http_bridge
