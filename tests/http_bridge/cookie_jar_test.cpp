// The cookie jar's RFC 6265 rules, on a clock of the test's choosing.
#include <gtest/gtest.h>

#include "http_bridge/cookie_jar.hpp"

namespace tarnwick::http_bridge {
namespace {

using namespace std::chrono_literals;

Url url(const char* text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

class CookieJarTest : public ::testing::Test {
 protected:
  std::string cookies_for(const char* to, CookieJar::Clock::time_point at) {
    return jar.header_for(url(to), at).value_or("<none>");
  }
  std::string cookies_for(const char* to) { return cookies_for(to, now); }
  void set(const char* from, const std::vector<std::string>& headers) { jar.store(url(from), headers, now); }

  CookieJar jar;
  CookieJar::Clock::time_point now = CookieJar::Clock::from_time_t(1'750'000'000);
};

TEST_F(CookieJarTest, HostOnlyAndDomainCookies) {
  set("https://app.tarnwick.co/login", {"host=1", "wide=2; Domain=.Tarnwick.co", "foreign=3; Domain=example.com"});
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/"), "host=1; wide=2");
  EXPECT_EQ(cookies_for("https://cdn.tarnwick.co/"), "wide=2");
  EXPECT_EQ(cookies_for("https://tarnwick.co/"), "wide=2");
  EXPECT_EQ(cookies_for("https://sub.app.tarnwick.co/"), "wide=2");
  EXPECT_EQ(cookies_for("https://nottarnwick.co/"), "<none>");
  EXPECT_EQ(cookies_for("https://example.com/"), "<none>");
  EXPECT_EQ(jar.size(), 2u);
}

TEST_F(CookieJarTest, PathsSecureAndOrder) {
  set("http://localhost:8787/api/auth/sign-in",
      {"dir=1", "root=2; Path=/", "deep=3; Path=/api/files", "secure=4; Secure; Path=/"});
  // Longer paths first; the default path is the request path's directory.
  EXPECT_EQ(cookies_for("http://localhost:8787/api/auth/x"), "dir=1; root=2");
  EXPECT_EQ(cookies_for("http://localhost:8787/api/files/9"), "deep=3; root=2");
  EXPECT_EQ(cookies_for("http://localhost:8787/api/filesystem"), "root=2");
  EXPECT_EQ(cookies_for("http://localhost:1/"), "root=2");  // cookies ignore the port
  EXPECT_EQ(cookies_for("https://localhost/"), "root=2; secure=4");
}

TEST_F(CookieJarTest, ExpiryMaxAgeAndReplacement) {
  set("https://app.tarnwick.co/",
      {"a=1; Max-Age=60", "b=2; Expires=Wed, 09 Jun 2100 10:18:14 GMT", "c=3; Expires=Wed, 09 Jun 2000 10:18:14 GMT",
       "d=4; Max-Age=60; Expires=Wed, 09 Jun 2000 10:18:14 GMT", "e=5; Max-Age=junk"});
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/"), "a=1; b=2; d=4; e=5");

  // A replacement keeps its place among the others; an expired one removes it.
  set("https://app.tarnwick.co/", {"b=new"});
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/"), "a=1; b=new; d=4; e=5");
  set("https://app.tarnwick.co/", {"e=; expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/"), "a=1; b=new; d=4");

  EXPECT_EQ(cookies_for("https://app.tarnwick.co/", now + 61s), "b=new");
  set("https://app.tarnwick.co/", {"b=gone; Max-Age=0"});
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/"), "<none>");

  // Found by fuzzing: dates beyond the clock's range overflowed it.
  set("https://app.tarnwick.co/",
      {"far=1; Expires=Wed, 21 Oct 4198 08:28:00 GMT", "past=2; Expires=Wed, 01 Jan 1800 00:00:00 GMT"});
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/", now + 24h * 365 * 200), "far=1");
}

TEST_F(CookieJarTest, MalformedLinesAreSkipped) {
  set("https://app.tarnwick.co/", {"no-equals-sign", "=nameless", " spaced = value ; Path=/", "ctl=a\x01z"});
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/"), "spaced=value");
  jar.clear();
  EXPECT_EQ(cookies_for("https://app.tarnwick.co/"), "<none>");
}

TEST_F(CookieJarTest, NoCookieForAWholePublicSuffix) {
  struct Case {
    const char* from;
    const char* set_cookie;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      // A Domain that is a public suffix: refused when the host is below it...
      {"https://app.tarnwick.co/", "s=1; Domain=co", "https://other.co/", "<none>"},
      {"https://www.example.co.uk/", "s=1; Domain=.co.uk", "https://www.example.co.uk/", "<none>"},
      {"https://alice.github.io/", "s=1; Domain=github.io", "https://bob.github.io/", "<none>"},
      {"https://alice.github.io/", "s=1; Domain=github.io", "https://alice.github.io/", "<none>"},
      // ...and kept for that host alone when it is the host itself.
      {"https://github.io/", "s=1; Domain=github.io", "https://github.io/", "s=1"},
      {"https://github.io/", "s=1; Domain=github.io", "https://alice.github.io/", "<none>"},
      {"http://localhost:8787/", "s=1; Domain=localhost", "http://localhost:1/", "s=1"},
      // A registrable domain still covers its subdomains.
      {"https://www.example.co.uk/", "s=1; Domain=example.co.uk", "https://img.example.co.uk/", "s=1"},
      {"https://alice.github.io/", "s=1; Domain=alice.github.io", "https://cdn.alice.github.io/", "s=1"},
  };
  for (const Case& c : cases) {
    jar.clear();
    set(c.from, {c.set_cookie});
    EXPECT_EQ(cookies_for(c.to), c.expected) << c.from << " " << c.set_cookie << " -> " << c.to;
  }
}

TEST_F(CookieJarTest, IpHostsMatchOnlyThemselves) {
  set("http://127.0.0.1:8787/", {"ip=1", "dom=2; Domain=0.0.1"});
  EXPECT_EQ(cookies_for("http://127.0.0.1/"), "ip=1");
  EXPECT_EQ(jar.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::http_bridge
