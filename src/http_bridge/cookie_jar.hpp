// The process's one cookie jar, in memory only, after RFC 6265: host-only and domain cookies, paths,
// Secure, Expires and Max-Age, and no cookie for a whole public suffix (the Public Suffix List through
// libpsl, the list libcurl uses too). The bridge keeps cookies itself (rather than in libcurl's engine) so
// that the Cookie header a request carries is always exactly what this jar decided.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_bridge/url.hpp"

namespace tarnwick::http_bridge {

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Stores every Set-Cookie value that parses, as received from `url`; the others are skipped.
  void store(const Url& url, const std::vector<std::string>& set_cookie_values, Clock::time_point now = Clock::now());
  // The same for the answer to a request sent while the jar was in `sent_in_epoch`: when the jar was cleared
  // since, the answer belongs to a session that is over and stores nothing.
  void store_answer(std::uint64_t sent_in_epoch, const Url& url, const std::vector<std::string>& set_cookie_values,
                    Clock::time_point now = Clock::now());

  // The value of the one Cookie header for a request to `url` ("a=1; b=2"), or nothing when no stored,
  // unexpired cookie applies.
  std::optional<std::string> header_for(const Url& url, Clock::time_point now = Clock::now());

  // Empties the jar and starts a new epoch.
  void clear();
  std::uint64_t epoch() const;
  std::size_t size() const;

 private:
  struct Cookie {
    std::string name, value;
    std::string domain;  // lower case, no leading dot
    std::string path;
    std::optional<Clock::time_point> expiry;  // none: lasts for the session
    bool host_only = true;
    bool secure = false;
    Clock::time_point created;
    std::uint64_t order = 0;  // breaks ties between cookies created within the same clock tick
  };

  void store_one(const Url& url, std::string_view header, Clock::time_point now);

  mutable std::mutex lock_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_order_ = 0;
  std::uint64_t epoch_ = 0;
};

// The jar shared by every request of the process.
CookieJar& process_cookie_jar();

}  // namespace tarnwick::http_bridge
