// Set-Cookie parsing and the jar's matching. The input's first line is the URL the cookies came from (a
// plain byte picks one of a few hosts when it does not parse); every further line is one Set-Cookie value.
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "http_bridge/cookie_jar.hpp"
#include "http_bridge/url.hpp"

using namespace tarnwick;
using http_bridge::CookieJar;
using http_bridge::Url;

namespace {

Url must_parse(const char* text) { return *http_bridge::parse_url(text); }

Url parse_or(const std::string& text, const Url& fallback) {
  auto url = http_bridge::parse_url(text);
  return url ? *url : fallback;
}

const std::array<const char*, 6> known_sources = {
    "https://app.tarnwick.co/api/auth/login",
    "http://localhost:8787/api/files",
    "https://a.co.uk/x/y",
    "https://tarnwick.co/",
    "http://127.0.0.1:9/",
    "https://[::1]/deep/er/path",
};

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  const auto eol = input.find('\n');
  const std::string_view first = input.substr(0, eol);
  std::vector<std::string> lines;
  if (eol != std::string_view::npos) {
    std::string_view rest = input.substr(eol + 1);
    while (!rest.empty()) {
      const auto next = rest.find('\n');
      lines.emplace_back(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
  }
  auto parsed = http_bridge::parse_url(first);
  const Url source =
      parsed && parsed->special()
          ? *parsed
          : must_parse(known_sources[first.empty() ? 0 : static_cast<unsigned char>(first[0]) % known_sources.size()]);

  const auto now = CookieJar::Clock::time_point(std::chrono::seconds(1'700'000'000));
  CookieJar jar;
  jar.store(source, lines, now);
  FUZZ_CHECK(jar.size() <= lines.size());

  // Requests to the source and around it: what they carry must be one well-formed header line.
  const std::array<Url, 5> probes = {
      source,
      parse_or("http://" + source.host + "/", source),
      parse_or("https://sub." + source.host + source.path, source),
      must_parse("https://unrelated.example.net/"),
      must_parse("https://other.co.uk/"),
  };
  for (const Url& probe : probes) {
    for (auto when : {now, now + std::chrono::hours(24 * 365 * 200)}) {
      auto header = jar.header_for(probe, when);
      if (!header) continue;
      FUZZ_CHECK(!header->empty());
      FUZZ_CHECK(!has_line_break(*header));
    }
  }
  // No host hands its cookies to an unrelated site, nor to every site under a public suffix.
  if (source.host != "example.net" && !source.host.ends_with(".example.net") && source.host != "net") {
    FUZZ_CHECK(!jar.header_for(probes[3], now));
  }
  if (source.host != "other.co.uk" && !source.host.ends_with(".other.co.uk"))
    FUZZ_CHECK(!jar.header_for(probes[4], now));
  return 0;
}
