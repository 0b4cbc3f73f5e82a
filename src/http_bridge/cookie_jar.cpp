#include "http_bridge/cookie_jar.hpp"

#include <curl/curl.h>
#include <libpsl.h>

#include <algorithm>
#include <limits>

#include "lib/text.hpp"

namespace tarnwick::http_bridge {
namespace {

// Bounds a misbehaving server cannot push the jar past.
constexpr std::size_t max_cookies = 3000;
constexpr std::size_t max_cookie_bytes = 4096;

// What the parts of a Set-Cookie value are trimmed of.
constexpr std::string_view blanks = " \t";

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool is_ip_literal(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool domain_match(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  if (is_ip_literal(host) || host.size() <= domain.size()) return false;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_match(const std::string& request_path, const std::string& cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The list installed with the system (kept current by its packages), else the one built into libpsl.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

// A suffix under which unrelated parties register names ("co.uk", "github.io", and every top-level domain).
// Without any list at hand every domain counts as one, so a Domain attribute can name only the host itself.
bool is_public_suffix(const std::string& domain) {
  const psl_ctx_t* list = suffix_list();
  return !list || psl_is_public_suffix(list, domain.c_str()) != 0;
}

std::string default_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return "/";
  size_t last = path.rfind('/');
  return last == 0 ? "/" : path.substr(0, last);
}

}  // namespace

void CookieJar::store(const Url& url, const std::vector<std::string>& set_cookie_values, Clock::time_point now) {
  std::lock_guard guard(lock_);
  for (const auto& header : set_cookie_values) store_one(url, header, now);
}

void CookieJar::store_answer(std::uint64_t sent_in_epoch, const Url& url,
                             const std::vector<std::string>& set_cookie_values, Clock::time_point now) {
  std::lock_guard guard(lock_);
  if (sent_in_epoch != epoch_) return;
  for (const auto& header : set_cookie_values) store_one(url, header, now);
}

void CookieJar::store_one(const Url& url, std::string_view header, Clock::time_point now) {
  if (header.size() > max_cookie_bytes) return;
  size_t semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  std::string_view attributes = semi == std::string_view::npos ? std::string_view() : header.substr(semi);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie cookie;
  cookie.name = std::string(text::trim(pair.substr(0, eq), blanks));
  cookie.value = std::string(text::trim(pair.substr(eq + 1), blanks));
  if (cookie.name.empty() || has_control(cookie.name) || has_control(cookie.value)) return;

  std::optional<std::string> domain_attr, path_attr;
  std::optional<Clock::time_point> expires, max_age;
  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ';'
    size_t next = attributes.find(';');
    std::string_view av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
    size_t aeq = av.find('=');
    std::string name = text::ascii_lowercase(text::trim(av.substr(0, aeq), blanks));
    std::string_view value =
        aeq == std::string_view::npos ? std::string_view() : text::trim(av.substr(aeq + 1), blanks);
    if (name == "expires") {
      time_t t = curl_getdate(std::string(value).c_str(), nullptr);
      // The clock counts nanoseconds and ends in 2262: later dates are as good as forever, earlier than
      // 1970 as good as past, and neither may overflow it.
      if (t != -1) expires = Clock::from_time_t(std::clamp<time_t>(t, 0, 9'000'000'000));
    } else if (name == "max-age") {
      if (value.empty()) continue;
      bool negative = value.front() == '-';
      std::string_view digits = negative ? value.substr(1) : value;
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
      if (negative || digits.find_first_not_of('0') == std::string_view::npos) {
        max_age = Clock::time_point::min();
      } else {
        // Anything beyond about a century is as good as forever; keep the arithmetic in range.
        long long seconds = digits.size() > 10 ? 4'000'000'000LL : std::stoll(std::string(digits));
        max_age = now + std::chrono::seconds(std::min(seconds, 4'000'000'000LL));
      }
    } else if (name == "domain") {
      if (value.empty()) continue;
      if (value.front() == '.') value.remove_prefix(1);
      domain_attr = text::ascii_lowercase(value);
    } else if (name == "path") {
      path_attr = (value.empty() || value.front() != '/') ? default_path(url.path) : std::string(value);
    } else if (name == "secure") {
      cookie.secure = true;
    }
  }

  if (max_age)
    cookie.expiry = max_age;
  else if (expires)
    cookie.expiry = expires;

  // A Domain that is a public suffix would hand the cookie to every site under it: it is taken as host-only
  // when it is the host itself, and the cookie is refused otherwise.
  if (domain_attr && !domain_attr->empty() && is_public_suffix(*domain_attr)) {
    if (*domain_attr != url.host) return;
    domain_attr.reset();
  }
  if (domain_attr && !domain_attr->empty()) {
    if (!domain_match(url.host, *domain_attr)) return;
    cookie.domain = *domain_attr;
    cookie.host_only = false;
  } else {
    cookie.domain = url.host;
    cookie.host_only = true;
  }
  cookie.path = path_attr ? *path_attr : default_path(url.path);
  cookie.created = now;
  cookie.order = next_order_++;

  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (same != cookies_.end()) {
    cookie.created = same->created;
    cookie.order = same->order;
    cookies_.erase(same);
  }
  if (cookie.expiry && *cookie.expiry <= now) return;  // an expired cookie only removes the one it replaces
  cookies_.push_back(std::move(cookie));
  if (cookies_.size() > max_cookies) {
    auto oldest = std::min_element(cookies_.begin(), cookies_.end(),
                                   [](const Cookie& a, const Cookie& b) { return a.order < b.order; });
    cookies_.erase(oldest);
  }
}

std::optional<std::string> CookieJar::header_for(const Url& url, Clock::time_point now) {
  std::lock_guard guard(lock_);
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expiry && *c.expiry <= now; });
  std::vector<const Cookie*> chosen;
  for (const auto& c : cookies_) {
    if (c.host_only ? url.host != c.domain : !domain_match(url.host, c.domain)) continue;
    if (!path_match(url.path, c.path)) continue;
    if (c.secure && url.scheme != "https") continue;
    chosen.push_back(&c);
  }
  if (chosen.empty()) return std::nullopt;
  // Longer paths first, then older cookies first.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });
  std::string header;
  for (const Cookie* c : chosen) {
    if (!header.empty()) header += "; ";
    header += c->name + "=" + c->value;
  }
  return header;
}

void CookieJar::clear() {
  std::lock_guard guard(lock_);
  cookies_.clear();
  ++epoch_;
}

std::uint64_t CookieJar::epoch() const {
  std::lock_guard guard(lock_);
  return epoch_;
}

std::size_t CookieJar::size() const {
  std::lock_guard guard(lock_);
  return cookies_.size();
}

CookieJar& process_cookie_jar() {
  static CookieJar jar;
  return jar;
}

}  // namespace tarnwick::http_bridge
