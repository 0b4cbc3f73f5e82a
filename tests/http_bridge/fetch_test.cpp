// The fetch commands end to end: the module as the shell calls it, a real server on 127.0.0.1.
#include <glib.h>

#include <cstdlib>

#include "http_bridge/http_bridge.hpp"
#include "support.hpp"

namespace tarnwick::http_bridge::testing {
namespace {

const auto* loopback = ::testing::AddGlobalTestEnvironment(new LoopbackServer);

// What the server saw, from the /echo route's answer.
struct Seen {
  Json echo;
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (auto& pair : echo["headers"]) {
      if (pair[0] == name) values.push_back(pair[1]);
    }
    return values;
  }
  std::string one(const std::string& name) const {
    auto v = all(name);
    return v.empty() ? std::string("<absent>") : v.front();
  }
};

// The lines the bridge logs while one of these lives.
class LogCapture {
 public:
  LogCapture() : id_(g_log_set_handler("tarnwick-http", G_LOG_LEVEL_MASK, &LogCapture::take, this)) {}
  ~LogCapture() { g_log_remove_handler("tarnwick-http", id_); }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  static void take(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard guard(capture->lock_);
    capture->lines_.emplace_back(message);
  }
  guint id_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// "http://localhost:<port>" of a port nothing listens on.
std::string closed_origin() {
  RawServer* closed = new RawServer([](const std::string&) { return std::string(); });
  const std::string origin = "http://localhost:" + std::to_string(closed->port());
  delete closed;  // the port is free again and nothing listens on it
  return origin;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(client.call("clear_cookies", Json::object()).failed()); }

  Seen echo(Json cfg, std::optional<std::string> payload = std::nullopt) {
    auto r = client.fetch(std::move(cfg), std::move(payload));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    return {Json::parse(r->body)};
  }

  // The request head exactly as it went on the wire (lower-cased), sent to a bare socket server; the
  // config's url is a path on that server.
  std::string wire_head(Json cfg, std::optional<std::string> payload = std::nullopt) {
    RawServer raw([](const std::string&) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    cfg["url"] = "http://localhost:" + std::to_string(raw.port()) + cfg["url"].get<std::string>();
    auto r = client.fetch(std::move(cfg), std::move(payload));
    EXPECT_TRUE(r) << r.error();
    if (raw.heads().empty()) return "";
    std::string head = raw.heads()[0];
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.substr(0, head.find("\r\n\r\n") + 4);
  }

  std::string failure_of(Json cfg) {
    auto r = client.fetch(std::move(cfg));
    return r ? std::string("<no failure>") : r.error();
  }

  BridgeClient client{make_module("tarnwick://localhost")};
};

TEST_F(FetchTest, CallerOriginCookieAndLengthNeverReachTheWireButTheHostOnesDo) {
  ASSERT_TRUE(client.fetch(config("GET", LoopbackServer::url("/login"))).has_value());
  Seen seen = echo(config("POST", LoopbackServer::url("/echo"),
                          pairs({{"origin", "https://evil.example"},
                                 {"cookie", "session=forged"},
                                 {"content-length", "99"},
                                 {"Sec-Fetch-Mode", "cors"},
                                 {"proxy-authorization", "Basic eA=="},
                                 {"x-kept", "yes"},
                                 {"content-type", "text/plain"}})),
                   std::string("hello"));
  EXPECT_EQ(seen.all("origin"), std::vector<std::string>{"tarnwick://localhost"});
  EXPECT_EQ(seen.all("cookie"), std::vector<std::string>{"session=abc123; theme=dark"});
  EXPECT_EQ(seen.all("content-length"), std::vector<std::string>{"5"});
  EXPECT_EQ(seen.one("sec-fetch-mode"), "<absent>");
  EXPECT_EQ(seen.one("proxy-authorization"), "<absent>");
  EXPECT_EQ(seen.one("x-kept"), "yes");
  EXPECT_EQ(seen.one("user-agent"), "tarnwick-http/" + std::string(TARNWICK_VERSION));
  EXPECT_EQ(seen.one("accept"), "*/*");
  EXPECT_EQ(seen.one("accept-encoding"), "<absent>");
  EXPECT_EQ(seen.one("expect"), "<absent>");
  EXPECT_EQ(seen.echo["body"], "hello");
}

TEST_F(FetchTest, PagesFromElsewhereSendTheirOwnOrigin) {
  BridgeClient dev{make_module("tarnwick://localhost"), 2, "http://localhost:1420"};
  auto r = dev.fetch(
      config("GET", LoopbackServer::url("/echo"), pairs({{"user-agent", "custom/1"}, {"accept", "text/csv"}})));
  ASSERT_TRUE(r) << r.error();
  Seen seen{Json::parse(r->body)};
  EXPECT_EQ(seen.one("origin"), "http://localhost:1420");
  EXPECT_EQ(seen.one("user-agent"), "custom/1");
  EXPECT_EQ(seen.one("accept"), "text/csv");
}

TEST_F(FetchTest, BodilessPostAndPutSendContentLengthZeroOthersNone) {
  for (const char* method : {"POST", "PUT"}) {
    Seen seen = echo(config(method, LoopbackServer::url("/echo")));
    EXPECT_EQ(seen.echo["method"], method);
    EXPECT_EQ(seen.all("content-length"), std::vector<std::string>{"0"}) << method;
    EXPECT_EQ(seen.one("content-type"), "<absent>") << method;
  }
  for (const char* method : {"GET", "DELETE"}) {
    Seen seen = echo(config(method, LoopbackServer::url("/echo")));
    EXPECT_EQ(seen.one("content-length"), "<absent>") << method;
  }
}

TEST_F(FetchTest, TheCallersContentTypeIsSentAsGiven) {
  const std::string multipart = "multipart/form-data; boundary=----tarnwick7MA4YWxk";
  const std::string form =
      "------tarnwick7MA4YWxk\r\nContent-Disposition: form-data; name=\"patientId\"\r\n\r\n"
      "p1\r\n------tarnwick7MA4YWxk--\r\n";
  Seen seen = echo(config("POST", LoopbackServer::url("/echo"), pairs({{"content-type", multipart}})), form);
  EXPECT_EQ(seen.one("content-type"), multipart);
  EXPECT_EQ(seen.one("content-length"), std::to_string(form.size()));
  EXPECT_EQ(seen.echo["parts"], (Json{{"patientId", "p1"}}));

  seen = echo(config("POST", LoopbackServer::url("/echo"), pairs({{"content-type", "application/json"}})), "{\"a\":1}");
  EXPECT_EQ(seen.one("content-type"), "application/json");

  // Without a type of the caller's, none is invented (libcurl would add a form type of its own).
  seen = echo(config("POST", LoopbackServer::url("/echo")), std::string("raw"));
  EXPECT_EQ(seen.one("content-type"), "<absent>");
}

TEST_F(FetchTest, BodyMayComeAsAListOfByteValues) {
  Json cfg = config("PUT", LoopbackServer::url("/echo"));
  cfg["data"] = Json::array({104, 105, 0, 255});
  Seen seen = echo(cfg);
  EXPECT_EQ(seen.echo["bodySize"], 4);
  EXPECT_EQ(seen.all("content-length"), std::vector<std::string>{"4"});
}

TEST_F(FetchTest, EverySetCookieLineIsItsOwnPairInOrder) {
  auto r = client.fetch(config("GET", LoopbackServer::url("/login")));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> cookies;
  for (auto& pair : r->head["headers"]) {
    EXPECT_EQ(pair[0].get<std::string>(), [&] {
      std::string lower = pair[0];
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
    if (pair[0] == "set-cookie") cookies.push_back(pair[1]);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"session=abc123; Path=/; HttpOnly", "theme=dark; Path=/"}));
  EXPECT_EQ(r->head["status"], 200);
  EXPECT_EQ(r->head["statusText"], "OK");
  EXPECT_EQ(r->head["url"], LoopbackServer::url("/login"));
}

TEST_F(FetchTest, JarCookiesTravelWithLaterRequestsUntilCleared) {
  ASSERT_TRUE(client.fetch(config("GET", LoopbackServer::url("/login"))).has_value());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(echo(config("GET", LoopbackServer::url("/echo"))).all("cookie"),
              std::vector<std::string>{"session=abc123; theme=dark"});
  }
  // Another module (another window's bridge) shares the one jar.
  BridgeClient other{make_module("tarnwick://localhost"), 7};
  auto r = other.fetch(config("GET", LoopbackServer::url("/echo")));
  ASSERT_TRUE(r);
  EXPECT_EQ(Seen{Json::parse(r->body)}.one("cookie"), "session=abc123; theme=dark");

  EXPECT_TRUE(client.call("clear_cookies", Json::object()).value.is_null());
  EXPECT_EQ(echo(config("GET", LoopbackServer::url("/echo"))).one("cookie"), "<absent>");
}

TEST_F(FetchTest, AnAnswerArrivingAfterTheJarWasClearedPutsNoCookieBack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RawServer slow([released](const std::string&) {
    released.wait();
    return std::string(
        "HTTP/1.1 200 OK\r\nSet-Cookie: session=stale; Path=/\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
  });
  const std::string url = "http://localhost:" + std::to_string(slow.port()) + "/";
  Answer rid = client.call("fetch", {{"clientConfig", config("GET", url)}});
  ASSERT_FALSE(rid.failed()) << rid.failure_text();
  auto sent = client.start("fetch_send", {{"rid", rid.value}});
  for (int i = 0; i < 500 && slow.heads().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slow.heads().size(), 1u);

  // Signing out clears the jar while the request is still out.
  EXPECT_TRUE(client.call("clear_cookies", Json::object()).value.is_null());
  release.set_value();
  Answer head = sent.get();
  ASSERT_FALSE(head.failed()) << head.failure_text();
  EXPECT_EQ(header(head.value, "set-cookie"), "session=stale; Path=/");  // the page still sees the header
  EXPECT_EQ(echo(config("GET", LoopbackServer::url("/echo"))).one("cookie"), "<absent>");
}

TEST_F(FetchTest, NoContentHasAnEmptyBodyAndErrorStatusesAreResponses) {
  auto r = client.fetch(config("GET", LoopbackServer::url("/no-content")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head["status"], 204);
  EXPECT_EQ(r->head["statusText"], "No Content");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->reads, 1);

  r = client.fetch(config("GET", LoopbackServer::url("/missing")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head["status"], 404);
  EXPECT_EQ(r->head["statusText"], "Not Found");
  EXPECT_EQ(r->body, "nothing here");
}

TEST_F(FetchTest, StatusTextIsTheStandardPhraseWhateverTheServerWrote) {
  struct Case {
    std::string status_line;
    int status;
    std::string text;
  };
  for (const Case& c : {Case{"HTTP/1.1 404 Nope", 404, "Not Found"}, Case{"HTTP/1.1 200 Fine", 200, "OK"},
                        Case{"HTTP/1.1 599 Whatever", 599, ""}, Case{"HTTP/1.1 418", 418, "I'm a teapot"}}) {
    RawServer raw([&](const std::string&) {
      return c.status_line + "\r\nContent-Length: 2\r\nX-Case: One\r\nConnection: close\r\n\r\nok";
    });
    auto r = client.fetch(config("GET", "http://localhost:" + std::to_string(raw.port()) + "/"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->head["status"], c.status);
    EXPECT_EQ(r->head["statusText"], c.text) << c.status_line;
    EXPECT_EQ(header(r->head, "x-case"), "One");
  }
}

TEST_F(FetchTest, AHeaderValueThatIsNotUtf8FailsTheSend) {
  RawServer raw([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nX-Name: caf\xe9!\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto r = client.fetch(config("GET", "http://localhost:" + std::to_string(raw.port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid utf-8 sequence of 1 bytes from index 3");
}

TEST_F(FetchTest, ScopeRefusalsAndBadInputNeverReachTheNetwork) {
  const std::string port = std::to_string(LoopbackServer::port());
  const std::string ok_url = LoopbackServer::url("/echo");
  struct Case {
    Json cfg;
    std::string failure;
  };
  auto with = [](Json cfg, const char* key, Json value) {
    cfg[key] = std::move(value);
    return cfg;
  };
  const std::vector<Case> cases = {
      {config("GET", "https://example.com/"), "url not allowed on the configured scope: https://example.com/"},
      {config("GET", "http://127.0.0.1:" + port + "/echo"),
       "url not allowed on the configured scope: http://127.0.0.1:" + port + "/echo"},
      {config("GET", "http://[::1]:" + port + "/echo"),
       "url not allowed on the configured scope: http://[::1]:" + port + "/echo"},
      {config("GET", "http://user:pw@localhost:" + port + "/echo"),
       "url not allowed on the configured scope: http://user:pw@localhost:" + port + "/echo"},
      {config("GET", "http://app.tarnwick.co/"), "url not allowed on the configured scope: http://app.tarnwick.co/"},
      {config("GET", "ftp://localhost/file"), "scheme ftp not supported"},
      {config("GET", "file:///etc/passwd"), "scheme file not supported"},
      {config("GET\r\nX: y", ok_url), "invalid HTTP method"},
      {config("", ok_url), "invalid HTTP method"},
      {config("GET", ok_url, pairs({{"x-a:b", "1"}})), "invalid HTTP header name"},
      {config("GET", ok_url, pairs({{"", "1"}})), "invalid HTTP header name"},
      {config("GET", ok_url, pairs({{"x-a", "1\r\nInjected: yes"}})), "failed to parse header value"},
      {config("GET", ok_url, pairs({{"x-a", std::string("nul\0byte", 8)}})), "failed to parse header value"},
      // The method is checked before the headers, and both before the scope.
      {config("G ET", "https://example.com/", pairs({{"x:y", "1"}})), "invalid HTTP method"},
      {config("GET", "https://example.com/", pairs({{"x:y", "1"}})), "invalid HTTP header name"},
      {with(config("GET", ok_url), "danger", {{"acceptInvalidCerts", true}, {"acceptInvalidHostnames", false}}),
       "dangerous settings used but are not enabled"},
      {with(config("GET", "https://example.com/"), "danger", {{"acceptInvalidCerts", true}}),
       "url not allowed on the configured scope: https://example.com/"},
      {config("GET", "data:text/plain;base64,%%%"), "failed to decode data url into bytes"},
      {config("GET", "data:text/plain;base64,QUJDR"), "failed to decode data url into bytes"},
      {config("GET", "data:no-comma-here"), "failed to process data url"},
      {config("GET", "http://local host:" + port + "/"),
       "invalid args `clientConfig` for command `fetch`: invalid domain character"},
      {config("GET", "/relative"), "invalid args `clientConfig` for command `fetch`: relative URL without a base"},
      {config("GET", ok_url + "?" + std::string(70000, 'q')),
       "url too long: " + std::to_string(ok_url.size() + 70001) + " bytes, at most 65536"},
      // Within the limit as given, beyond it once encoded.
      {config("GET", ok_url + "?" + std::string(30000, '<')),
       "url too long: " + std::to_string(ok_url.size() + 90001) + " bytes, at most 65536"},
      {config("GET", "http://localhost:99999/"),
       "invalid args `clientConfig` for command `fetch`: invalid port number"},
      {Json{{"method", "GET"}}, "invalid args `clientConfig` for command `fetch`: missing field `url`"},
  };
  const int before = LoopbackServer::hits();
  for (const Case& c : cases) {
    Answer a = client.call("fetch", {{"clientConfig", c.cfg}});
    ASSERT_TRUE(a.failed()) << c.cfg.dump();
    EXPECT_EQ(a.failure_text(), c.failure) << c.cfg.dump();
  }
  EXPECT_EQ(client.call("fetch", Json::object()).failure_text(),
            "invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig");
  EXPECT_EQ(client.call("fetch_send", Json::object()).failure_text(),
            "invalid args `rid` for command `fetch_send`: command fetch_send missing required key rid");
  EXPECT_EQ(LoopbackServer::hits(), before);
}

TEST_F(FetchTest, OddButValidInputIsSentCanonically) {
  // Spaces in the path are percent-encoded, as the page's own URL parser does.
  Seen seen = echo(config("GET", LoopbackServer::url("/echo?q=a b")));
  EXPECT_EQ(seen.echo["path"], "/echo");
  // A body on GET is sent as given, and an empty header value is still sent.
  std::string head = wire_head(config("GET", "/", pairs({{"x-empty", ""}})), std::string("payload"));
  EXPECT_TRUE(head.starts_with("get / http/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\ncontent-length: 7\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nx-empty:"), std::string::npos) << head;
  // A header too long for the server gets the server's answer or a sending failure, never a crash.
  auto r = client.fetch(config("GET", LoopbackServer::url("/echo"), pairs({{"x-long", std::string(200 * 1024, 'a')}})));
  if (r)
    EXPECT_GE(r->head["status"].get<int>(), 400);
  else
    EXPECT_TRUE(r.error().starts_with("error sending request for url (")) << r.error();
}

TEST_F(FetchTest, DataUrlsAreAnsweredLocally) {
  const int before = LoopbackServer::hits();
  auto r = client.fetch(config("GET", "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ=="));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head["status"], 200);
  EXPECT_EQ(header(r->head, "content-type"), "text/plain");
  EXPECT_EQ(r->body, "Hello, World!");
  r = client.fetch(config("GET", "data:,a%20b"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(header(r->head, "content-type"), "text/plain;charset=US-ASCII");
  EXPECT_EQ(r->body, "a b");
  EXPECT_EQ(LoopbackServer::hits(), before);
}

TEST_F(FetchTest, RangeRequestsAskForNoEncoding) {
  std::string head = wire_head(config("GET", "/", pairs({{"range", "bytes=0-9"}})));
  EXPECT_NE(head.find("\r\naccept-encoding: identity\r\n"), std::string::npos) << head;
  EXPECT_EQ(wire_head(config("GET", "/")).find("accept-encoding"), std::string::npos);
}

TEST_F(FetchTest, RedirectsAreFollowedUpToTheLimit) {
  auto r = client.fetch(config("GET", LoopbackServer::url("/chain/3")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "end of chain");
  EXPECT_EQ(r->head["url"], LoopbackServer::url("/chain/0"));

  Json limited = config("GET", LoopbackServer::url("/chain/3"));
  limited["maxRedirections"] = 2;
  EXPECT_EQ(failure_of(limited), "error following redirect for url (" + LoopbackServer::url("/chain/1") + ")");
  limited["maxRedirections"] = 3;
  EXPECT_TRUE(client.fetch(limited).has_value());

  Json none = config("GET", LoopbackServer::url("/chain/3"));
  none["maxRedirections"] = 0;
  r = client.fetch(none);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head["status"], 302);
  EXPECT_EQ(header(r->head, "location"), "/chain/2");

  EXPECT_EQ(failure_of(config("GET", LoopbackServer::url("/loop"))),
            "error following redirect for url (" + LoopbackServer::url("/loop") + ")");
}

TEST_F(FetchTest, SeeOtherTurnsAPostIntoAGetWithoutBody) {
  Seen seen =
      echo(config("POST", LoopbackServer::url("/redirect?code=303&to=/echo"), pairs({{"content-type", "text/plain"}})),
           std::string("form"));
  EXPECT_EQ(seen.echo["method"], "GET");
  EXPECT_EQ(seen.echo["bodySize"], 0);
  EXPECT_EQ(seen.one("content-type"), "<absent>");

  seen = echo(config("POST", LoopbackServer::url("/redirect?code=307&to=/echo")), std::string("form"));
  EXPECT_EQ(seen.echo["method"], "POST");
  EXPECT_EQ(seen.echo["body"], "form");
}

TEST_F(FetchTest, CredentialHeadersStayWithTheirHostAndPort) {
  const Json credentials = pairs({{"authorization", "Bearer t0ken"}, {"www-authenticate", "Basic"}, {"x-other", "1"}});
  // Same host and port: kept.
  Seen seen = echo(config("GET", LoopbackServer::url("/redirect?to=/echo"), credentials));
  EXPECT_EQ(seen.one("authorization"), "Bearer t0ken");
  EXPECT_EQ(seen.one("www-authenticate"), "Basic");

  // Another port.
  RawServer other([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/landing";
  auto r = client.fetch(config("GET", LoopbackServer::url("/redirect?to=" + elsewhere), credentials));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head["url"], elsewhere);
  ASSERT_EQ(other.heads().size(), 1u);
  std::string head = other.heads()[0];
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(head.find("authorization:"), std::string::npos) << head;
  EXPECT_EQ(head.find("www-authenticate:"), std::string::npos) << head;
  EXPECT_NE(head.find("x-other: 1"), std::string::npos) << head;
  EXPECT_NE(head.find("origin: tarnwick://localhost"), std::string::npos) << head;

  // Another host, same port: outside the configured scope, so it is refused (RedirectsLeavingTheScope...);
  // a scope that allows it still gets no credentials sent there.
  const std::string other_host = "http://127.0.0.1:" + std::to_string(LoopbackServer::port()) + "/echo";
  BridgeClient wider{client.module};
  wider.scope.allow.push_back("http://127.0.0.1:*");
  r = wider.fetch(config("GET", LoopbackServer::url("/redirect?to=" + other_host), credentials));
  ASSERT_TRUE(r) << r.error();
  seen = Seen{Json::parse(r->body)};
  EXPECT_EQ(seen.one("authorization"), "<absent>");
  EXPECT_EQ(seen.one("x-other"), "1");
}

TEST_F(FetchTest, RedirectsLeavingTheScopeFailAtThatHopAndSendNothingThere) {
  const std::string port = std::to_string(LoopbackServer::port());
  // 127.0.0.1 reaches this same server, so a request that got there would count as a hit.
  RawServer long_location([](const std::string&) {
    return "HTTP/1.1 302 Found\r\nLocation: /" + std::string(70 * 1024, 'a') +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  struct Case {
    std::string url;
    std::string failure;
    int hits;  // requests that reached the loopback server
  };
  const std::vector<Case> cases = {
      {LoopbackServer::url("/redirect?to=http://127.0.0.1:" + port + "/echo"),
       "url not allowed on the configured scope: http://127.0.0.1:" + port + "/echo", 1},
      {LoopbackServer::url("/redirect?to=http://[::1]:" + port + "/echo%23frag"),
       "url not allowed on the configured scope: http://[::1]:" + port + "/echo#frag", 1},
      {LoopbackServer::url("/redirect?code=307&to=http://user:pw@localhost:" + port + "/echo"),
       "url not allowed on the configured scope: http://user:pw@localhost:" + port + "/echo", 1},
      {LoopbackServer::url("/redirect?to=https://example.com/"),
       "url not allowed on the configured scope: https://example.com/", 1},
      // The second hop leaves; the first was fine.
      {LoopbackServer::url("/redirect?to=/redirect%3Fto%3Dhttp://127.0.0.1:" + port + "/echo"),
       "url not allowed on the configured scope: http://127.0.0.1:" + port + "/echo", 2},
      {"http://localhost:" + std::to_string(long_location.port()) + "/",
       "url too long: " + std::to_string(70 * 1024 + 18 + std::to_string(long_location.port()).size()) +
           " bytes, at most 65536",
       0},
  };
  for (const Case& c : cases) {
    const int before = LoopbackServer::hits();
    EXPECT_EQ(failure_of(config("POST", c.url, pairs({{"authorization", "Bearer t0ken"}}))), c.failure) << c.url;
    EXPECT_EQ(LoopbackServer::hits() - before, c.hits) << c.url;
  }
}

TEST_F(FetchTest, CancellingWhileTheBodyIsBeingSent) {
  const std::string big(8 << 20, 'u');
  Answer rid = client.call("fetch", {{"clientConfig", config("POST", LoopbackServer::url("/slow-upload"))}}, big);
  ASSERT_FALSE(rid.failed()) << rid.failure_text();
  Answer progress = client.call("fetch_progress", {{"rid", rid.value}});
  EXPECT_EQ(progress.value, (Json{{"sent", 0}, {"total", big.size()}}));

  auto send = client.start("fetch_send", {{"rid", rid.value}});
  for (;;) {
    progress = client.call("fetch_progress", {{"rid", rid.value}});
    ASSERT_FALSE(progress.failed()) << progress.failure_text();
    if (progress.value["sent"].get<std::uint64_t>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(progress.value["sent"].get<std::uint64_t>(), big.size());
  EXPECT_EQ(client.call("fetch_send", {{"rid", rid.value}}).failure_text(), "Request canceled");  // sent already
  EXPECT_TRUE(client.call("fetch_cancel", {{"rid", rid.value}}).value.is_null());
  Answer sent = send.get();
  ASSERT_TRUE(sent.failed());
  EXPECT_EQ(sent.failure_text(), "Request canceled");
  for (int i = 0; i < 1000 && !LoopbackServer::slow_upload_cut_short(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(LoopbackServer::slow_upload_cut_short());
  // The request is gone.
  EXPECT_EQ(client.call("fetch_send", {{"rid", rid.value}}).failure_text(), "Request canceled");
}

TEST_F(FetchTest, CancellingBeforeSendingMeansNothingIsSent) {
  const int before = LoopbackServer::hits();
  Answer rid = client.call("fetch", {{"clientConfig", config("GET", LoopbackServer::url("/echo"))}});
  ASSERT_FALSE(rid.failed());
  EXPECT_TRUE(client.call("fetch_cancel", {{"rid", rid.value}}).value.is_null());
  EXPECT_EQ(client.call("fetch_send", {{"rid", rid.value}}).failure_text(), "Request canceled");
  EXPECT_EQ(LoopbackServer::hits(), before);
}

TEST_F(FetchTest, CancellingWhileTheBodyStreams) {
  Answer rid = client.call("fetch", {{"clientConfig", config("GET", LoopbackServer::url("/endless"))}});
  Answer head = client.call("fetch_send", {{"rid", rid.value}});
  ASSERT_FALSE(head.failed()) << head.failure_text();
  const Json body_rid = head.value["rid"];
  for (int i = 0; i < 3; ++i) {
    Answer chunk = client.call("fetch_read_body", {{"rid", body_rid}});
    ASSERT_EQ(chunk.kind, Answer::Kind::bytes);
    ASSERT_GT(chunk.bytes.size(), 1u);
    EXPECT_EQ(chunk.bytes.back(), '\0');
  }
  EXPECT_TRUE(client.call("fetch_cancel_body", {{"rid", body_rid}}).value.is_null());
  for (int i = 0; i < 500 && !LoopbackServer::endless_reader_gone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(LoopbackServer::endless_reader_gone());
  EXPECT_TRUE(client.call("fetch_read_body", {{"rid", body_rid}}).failed());
}

TEST_F(FetchTest, AServerHangingUpMidBodyFailsTheRead) {
  auto r = client.fetch(config("GET", LoopbackServer::url("/close-mid-body")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(" for url (" + LoopbackServer::url("/close-mid-body") + ")")) << r.error();
}

TEST_F(FetchTest, NothingListeningIsASendingFailure) {
  const std::string url = closed_origin() + "/";
  EXPECT_EQ(failure_of(config("GET", url)), "error sending request for url (" + url + ")");
}

TEST_F(FetchTest, AFailedTransferIsLoggedWithCurlsAccountButWithoutPathOrQuery) {
  const std::string origin = closed_origin();
  const std::string url = origin + "/patients?search=Jane%20Doe";
  LogCapture log;
  EXPECT_EQ(failure_of(config("GET", url)), "error sending request for url (" + url + ")");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error sending request for url (" + origin + "/...); curl: ")) << lines[0];
  EXPECT_NE(lines[0].find("localhost"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("patients"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("Jane"), std::string::npos) << lines[0];
}

TEST_F(FetchTest, CredentialsInAProxySettingCurlQuotesAreLeftOutOfTheLog) {
  Json cfg = config("GET", LoopbackServer::url("/echo"));
  cfg["proxy"] = {{"all", "ftp://someone:hunter2@127.0.0.1:1"}};
  LogCapture log;
  EXPECT_EQ(failure_of(cfg), "error sending request for url (" + LoopbackServer::url("/echo") + ")");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("; curl: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("someone"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
}

TEST_F(FetchTest, LargeBodiesArriveWholeThroughASlowReader) {
  const size_t size = 12u << 20;  // three times the unread limit, so the transfer has to pause
  Answer rid =
      client.call("fetch", {{"clientConfig", config("GET", LoopbackServer::url("/bytes/" + std::to_string(size)))}});
  Answer head = client.call("fetch_send", {{"rid", rid.value}});
  ASSERT_FALSE(head.failed()) << head.failure_text();
  // Let the network get ahead of the reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string body;
  for (;;) {
    Answer chunk = client.call("fetch_read_body", {{"rid", head.value["rid"]}});
    ASSERT_FALSE(chunk.failed()) << chunk.failure_text();
    if (chunk.bytes == "\x01") break;
    ASSERT_LE(chunk.bytes.size(), (5u << 20));
    body.append(chunk.bytes, 0, chunk.bytes.size() - 1);
  }
  ASSERT_EQ(body.size(), size);
  for (size_t i = 0; i < size; i += 4093) ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 251) << i;
  // The body is gone once its end was read.
  EXPECT_TRUE(client.call("fetch_read_body", {{"rid", head.value["rid"]}}).failed());
}

TEST_F(FetchTest, ManyRequestsAtOnce) {
  std::vector<std::future<Answer>> sends;
  for (int i = 0; i < 20; ++i) {
    Answer rid = client.call("fetch", {{"clientConfig", config("GET", LoopbackServer::url("/bytes/100000"))}});
    sends.push_back(client.start("fetch_send", {{"rid", rid.value}}));
  }
  for (auto& f : sends) {
    Answer head = f.get();
    ASSERT_FALSE(head.failed()) << head.failure_text();
    size_t got = 0;
    for (;;) {
      Answer chunk = client.call("fetch_read_body", {{"rid", head.value["rid"]}});
      ASSERT_FALSE(chunk.failed());
      if (chunk.bytes == "\x01") break;
      got += chunk.bytes.size() - 1;
    }
    EXPECT_EQ(got, 100000u);
  }
}

TEST_F(FetchTest, ResourcesBelongToTheirWebViewAndGoWithIt) {
  Answer rid = client.call("fetch", {{"clientConfig", config("GET", LoopbackServer::url("/echo"))}});
  BridgeClient stranger{client.module, 99};
  EXPECT_EQ(stranger.call("fetch_send", {{"rid", rid.value}}).failure_text(), "Request canceled");

  Answer pending = client.call("fetch", {{"clientConfig", config("GET", LoopbackServer::url("/endless"))}});
  Answer head = client.call("fetch_send", {{"rid", pending.value}});
  ASSERT_FALSE(head.failed());
  auto waiting_read = client.start("fetch_read_body", {{"rid", head.value["rid"]}});
  client.module->on_webview_reset(client.caller.webview_id);
  EXPECT_EQ(client.call("fetch_send", {{"rid", rid.value}}).failure_text(), "Request canceled");
  EXPECT_TRUE(client.call("fetch_read_body", {{"rid", head.value["rid"]}}).failed());
  EXPECT_EQ(waiting_read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(FetchTest, UnknownCommandsAreLeftToTheDispatcher) {
  bridge::Call call;
  EXPECT_FALSE(client.module->handle("fetch_everything", call, client.scope, [](Answer) { ADD_FAILURE(); }));
}

// Proxies come from the environment, upper case first; REQUEST_METHOD turns them off.
class ProxyTest : public FetchTest {
 protected:
  void TearDown() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "NO_PROXY", "REQUEST_METHOD"}) unsetenv(name);
  }
};

TEST_F(ProxyTest, EnvironmentProxiesAreUsedUnlessExcluded) {
  RawServer proxy([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nX-Via-Proxy: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string target = LoopbackServer::url("/echo");
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", proxy_url}}, true},
      {{{"http_proxy", proxy_url}}, true},
      {{{"ALL_PROXY", proxy_url}}, true},
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "localhost"}}, false},
      {{{"HTTP_PROXY", proxy_url}, {"REQUEST_METHOD", "GET"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    TearDown();
    for (auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    const size_t before = proxy.heads().size();
    auto r = client.fetch(config("GET", target));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(header(r->head, "x-via-proxy") == "1", c.via_proxy) << ::testing::PrintToString(c.env.size());
    if (c.via_proxy) {
      ASSERT_EQ(proxy.heads().size(), before + 1);
      EXPECT_TRUE(proxy.heads().back().starts_with("GET " + target + " HTTP/1.1")) << proxy.heads().back();
    }
  }
}

}  // namespace
}  // namespace tarnwick::http_bridge::testing
