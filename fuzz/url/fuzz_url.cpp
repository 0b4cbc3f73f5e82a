// URL parsing: an absolute URL, and a reference resolved against one (a redirect's Location). The input is
// "<url>" or "<base>\0<reference>".
#include "fuzz_support.hpp"
#include "http_bridge/url.hpp"

using namespace tarnwick;
using http_bridge::Url;

namespace {

// What the parser prints must parse back to the same URL: the scope check, the cookie jar and the page all
// see the printed form, and two readings of one URL would let them disagree.
void check_stable(const Url& url) {
  const std::string href = url.href();
  FUZZ_CHECK(href.starts_with(url.scheme + ":"));
  FUZZ_CHECK(href.starts_with(url.without_fragment()));
  if (url.special()) {
    FUZZ_CHECK(!url.host.empty());
    FUZZ_CHECK(url.path.starts_with("/"));
    FUZZ_CHECK(href.starts_with(url.origin()) || !url.username.empty() || !url.password.empty());
  }
  auto again = http_bridge::parse_url(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->host == url.host);
  FUZZ_CHECK(again->port == url.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto [first, reference] = fuzz::split_at_nul(fuzz::text_of(data, size));
  auto url = http_bridge::parse_url(first);
  if (!url) return 0;
  check_stable(*url);
  if (auto resolved = http_bridge::resolve_url(*url, reference)) check_stable(*resolved);
  return 0;
}
