// URL parsing and the scope's URL patterns, as tables of cases.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "context/context.hpp"
#include "http_bridge/url.hpp"
#include "http_bridge/url_pattern.hpp"

namespace tarnwick::http_bridge {
namespace {

TEST(UrlTest, CanonicalForms) {
  struct Case {
    const char* input;
    const char* href;
  };
  // Scheme and host are lowered, a default port is dropped, and dot segments are resolved even
  // when written as %2e. Backslashes count as slashes here. In IPv6 the longest run of zeros is
  // shortened, the first one on a tie, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. In a
  // short IPv4 form the last number fills the remaining bytes, so 127.1 is 127.0.0.1.
  const Case cases[] = {
      {"HTTP://LocalHost:80/a/./b/../c", "http://localhost/a/c"},
      {"https://App.Tarnwick.co:443", "https://app.tarnwick.co/"},
      {"http://localhost:8787/a b?c d#e f", "http://localhost:8787/a%20b?c%20d#e%20f"},
      {"  http://localhost/\t\n ", "http://localhost/"},
      {"http:\\\\localhost\\x\\y", "http://localhost/x/y"},
      {"http://localhost/%2e%2E/x/..", "http://localhost/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://u:p@localhost/", "http://u:p@localhost/"},
      {"http://localhost/caf\xc3\xa9", "http://localhost/caf%C3%A9"},
      {"http://localhost?x", "http://localhost/?x"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlTest, Refusals) {
  struct Case {
    const char* input;
    const char* reason;
  };
  const Case cases[] = {
      {"localhost/x", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://u@/", "empty host"},
      {"http://local host/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://localhost:65536/", "invalid port number"},
      {"http://localhost:8o/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://b\xc3\xbc"
       "cher.example/",
       "invalid international domain name"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.reason) << c.input;
  }
}

TEST(UrlTest, RedirectTargetsResolveAgainstTheCurrentUrl) {
  auto base = parse_url("http://localhost:8787/a/b?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* href;
  };
  const Case cases[] = {
      {"c", "http://localhost:8787/a/c"},           {"../c", "http://localhost:8787/c"},
      {"/x?y", "http://localhost:8787/x?y"},        {"?z", "http://localhost:8787/a/b?z"},
      {"#g", "http://localhost:8787/a/b?q#g"},      {"//other:1/p", "http://other:1/p"},
      {"https://elsewhere/", "https://elsewhere/"},
  };
  for (const Case& c : cases) {
    auto url = resolve_url(*base, c.reference);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->href(), c.href) << c.reference;
  }
}

TEST(UrlPatternTest, WideningsAndDefaults) {
  auto p = UrlPattern::parse("https://*.tarnwick.co/*");
  ASSERT_TRUE(p) << p.error();
  // The order is scheme, user, password, host, port, path, query, fragment. Query and fragment
  // were not written and widen to "*", but the port stays empty, which means the default port
  // only.
  EXPECT_EQ(p->components(), (std::array<std::string, 8>{"https", "", "", "*.tarnwick.co", "", "/*", "*", "*"}));
  p = UrlPattern::parse("http://localhost:*");
  ASSERT_TRUE(p);
  // With no path in the pattern, the path widens to "*" as well.
  EXPECT_EQ(p->components(), (std::array<std::string, 8>{"http", "", "", "localhost", "*", "*", "*", "*"}));
  p = UrlPattern::parse("https://app.tarnwick.co:443/?#");
  ASSERT_TRUE(p);
  // 443 is the https default and is stored as an empty port. A bare "/" and an empty query and
  // fragment are widened to "*" too.
  EXPECT_EQ(p->components(), (std::array<std::string, 8>{"https", "", "", "app.tarnwick.co", "", "*", "*", "*"}));
  EXPECT_FALSE(UrlPattern::parse("no-scheme-here"));
}

// A URL that doesn't parse is recorded as a failure and counts as not allowed. The check doesn't
// abort, so a table of cases runs on to its end.
bool allowed(const bridge::Scope& scope, const std::string& url) {
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed) << url;
  return parsed && scope_allows(scope, *parsed);
}

TEST(ScopeTest, TheConfiguredAllowList) {
  const bridge::Scope scope = context::http_scope("https://app.tarnwick.co", "tarnwick.co");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.tarnwick.co/api/files?page=2#top", true},
      {"https://app.tarnwick.co", true},
      {"https://app.tarnwick.co:443/x", true},
      {"https://app.tarnwick.co:8443/x", false},  // no port in the pattern: the default port only
      {"http://app.tarnwick.co/x", false},        // plain http to the service
      {"https://cdn.tarnwick.co/thumb.png", true},
      {"https://a.b.tarnwick.co/", true},
      {"https://tarnwick.co/", false},
      {"https://eviltarnwick.co/", false},
      {"https://app.tarnwick.co.evil.example/", false},
      {"http://cdn.tarnwick.co/", false},
      {"http://localhost/", true},
      {"http://localhost:8787/api", true},
      {"http://localhost:1/", true},
      {"https://localhost/", false},
      {"http://127.0.0.1:8787/", false},
      {"http://[::1]:8787/", false},
      {"http://localhost.evil.example/", false},
      {"http://user@localhost:8787/", false},  // credentials in the URL match no entry
      {"https://user:pw@app.tarnwick.co/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(scope, c.url), c.allowed) << c.url;
}

TEST(ScopeTest, DenyWinsOverAllowAndPatternSyntax) {
  bridge::Scope scope;
  scope.allow = {"https://*.example.com/*", "http://localhost::port(80|8080)/api/*",
                 "https://files.example.org/:id.png"};
  scope.deny = {"https://admin.example.com/*", "https://*.example.com/private/*"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://www.example.com/", true},
      {"https://admin.example.com/", false},
      {"https://www.example.com/private/x", false},
      {"https://www.example.com/privately", true},
      {"http://localhost:8080/api/x", true},
      {"http://localhost/api/x", false},  // the default port is no port at all: "" does not match (80|8080)
      {"http://localhost:9090/api/x", false},
      {"https://files.example.org/a1.png", true},
      {"https://files.example.org/a/1.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(scope, c.url), c.allowed) << c.url;

  bridge::Scope nothing;
  EXPECT_FALSE(allowed(nothing, "http://localhost/"));
  bridge::Scope broken_deny;
  broken_deny.allow = {"http://localhost:*"};
  broken_deny.deny = {"not a pattern"};
  EXPECT_FALSE(allowed(broken_deny, "http://localhost/"));
}

// Runs `work` on a thread with a small stack, as tight as a worker's could be.
void on_small_stack(std::function<void()> work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which only a lambda without captures converts
  // to. The work therefore travels through the void pointer, and it stays alive because the thread
  // is joined before this function returns.
  auto run = [](void* w) -> void* {
    (*static_cast<std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ScopeTest, LongUrlsAreMatchedWithoutExhaustingTheStack) {
  const bridge::Scope scope = context::http_scope("https://app.tarnwick.co", "tarnwick.co");
  // 63 KiB is 64512 characters. A matcher that recursed once per character would have about four
  // bytes of the 256 KiB stack for each level, so it would overflow.
  const std::string long_path(63 * 1024, 'a');
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8787/" + long_path, true},
      {"https://app.tarnwick.co/x?" + long_path, true},
      {"https://cdn.tarnwick.co/" + long_path + "#" + long_path.substr(0, 512), true},
      {"https://" + std::string(200, 'a') + ".tarnwick.co/" + long_path, true},
      {"https://app.tarnwick.co.evil.example/" + long_path, false},
      {"http://127.0.0.1:8787/" + long_path, false},
  };
  for (const Case& c : cases) {
    // Starts as the wrong answer, so the case fails if the thread never runs or never writes its
    // result.
    bool result = !c.allowed;
    on_small_stack([&] { result = allowed(scope, c.url); });
    EXPECT_EQ(result, c.allowed) << c.url.substr(0, 40);
  }
}

TEST(ScopeTest, TestBuildsAllowTheLocalService) {
  // With the service itself on localhost, the port in its address is not a limit: 9999 is allowed
  // as well as 8787.
  const bridge::Scope scope = context::http_scope("http://localhost:8787", "localhost");
  EXPECT_TRUE(allowed(scope, "http://localhost:8787/api/auth/sign-in/email"));
  EXPECT_TRUE(allowed(scope, "http://localhost:9999/"));
  EXPECT_FALSE(allowed(scope, "https://example.com/"));
}

}  // namespace
}  // namespace tarnwick::http_bridge
