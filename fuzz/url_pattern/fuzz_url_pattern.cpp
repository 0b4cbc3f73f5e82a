// URL patterns: parsing a constructor string and matching a URL with it, and the scope the app really
// uses. The input is "<pattern>\0<url>".
#include "context/context.hpp"
#include "fuzz_support.hpp"
#include "http_bridge/url.hpp"
#include "http_bridge/url_pattern.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto [pattern_text, url_text] = fuzz::split_at_nul(fuzz::text_of(data, size));
  auto url = http_bridge::parse_url(url_text);
  if (auto pattern = http_bridge::UrlPattern::parse(pattern_text); pattern && url) (void)pattern->matches(*url);
  if (!url) return 0;

  // Whatever the page asks for, only the three allow entries can let a URL out.
  static const bridge::Scope scope = context::http_scope("https://app.tarnwick.co", "tarnwick.co");
  if (http_bridge::scope_allows(scope, *url)) {
    FUZZ_CHECK(url->username.empty() && url->password.empty());
    const bool local = url->scheme == "http" && url->host == "localhost";
    const bool service =
        url->scheme == "https" && !url->port && (url->host == "app.tarnwick.co" || url->host.ends_with(".tarnwick.co"));
    FUZZ_CHECK(local || service);
  }
  return 0;
}
