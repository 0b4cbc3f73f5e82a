// Proxies from the desktop's settings: GNOME's proxy settings in GSettings' memory backend, read by GLib's
// real proxy resolver, point at recording proxies on 127.0.0.1; the request must go through the right one.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "http_bridge/http_bridge.hpp"
#include "support.hpp"

namespace tarnwick::http_bridge::testing {
namespace {

// Before main, so before anything in this executable asks GIO: every test here then sees the settings
// below and none of the machine's own (the default is "no proxy").
const bool desktop_settings_in_memory = []() noexcept {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  return true;
}();

struct Endpoint {
  const char* schema;  // "org.gnome.system.proxy.<kind>"
  int port;
};

// GNOME's proxy settings; set() leaves them as a user would after choosing "manual" and filling in the
// given kinds (or "none" with no kinds).
class DesktopProxy {
 public:
  void set(const std::vector<Endpoint>& endpoints, std::vector<const char*> ignore_hosts = {}) {
    reset();
    for (const Endpoint& e : endpoints) {
      GSettings* s = g_settings_new(e.schema);
      g_settings_set_string(s, "host", "127.0.0.1");
      g_settings_set_int(s, "port", e.port);
      g_object_unref(s);
    }
    ignore_hosts.push_back(nullptr);
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    g_settings_set_strv(proxy, "ignore-hosts", ignore_hosts.data());
    g_settings_set_string(proxy, "mode", endpoints.empty() ? "none" : "manual");
    g_object_unref(proxy);
    settle();
  }

  void reset() {
    for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.socks"}) {
      GSettings* s = g_settings_new(schema);
      for (const char* key : {"mode", "ignore-hosts", "host", "port"}) {
        GSettingsSchema* found = nullptr;
        g_object_get(s, "settings-schema", &found, nullptr);
        if (g_settings_schema_has_key(found, key)) g_settings_reset(s, key);
        g_settings_schema_unref(found);
      }
      g_object_unref(s);
    }
    settle();
  }

 private:
  // Change notices travel through the default main context, which nothing else runs in this process.
  static void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(g_settings_schema_source_get_default(), "org.gnome.system.proxy", TRUE);
    ASSERT_NE(schema, nullptr) << "GNOME's proxy schemas are missing (gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
  }
  void TearDown() override {
    desktop.reset();
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUEST_METHOD"}) unsetenv(name);
  }

  static std::string answer_ok() {
    return "HTTP/1.1 200 OK\r\nX-Via-Proxy: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

  DesktopProxy desktop;
  BridgeClient client{make_module("tarnwick://localhost")};
};

TEST_F(SystemProxyTest, WithoutProxyVariablesTheDesktopsProxyCarriesTheRequest) {
  RawServer http_proxy([](const std::string&) { return answer_ok(); });
  RawServer env_proxy([](const std::string&) { return answer_ok(); });
  const std::string target = LoopbackServer::url("/echo");
  const std::string env_url = "http://127.0.0.1:" + std::to_string(env_proxy.port());
  struct Case {
    const char* what;
    std::vector<Endpoint> desktop;
    std::vector<const char*> ignore_hosts;
    std::vector<std::pair<const char*, std::string>> env;
    RawServer* through;  // nullptr: straight to the server
  };
  const Endpoint http{"org.gnome.system.proxy.http", http_proxy.port()};
  const std::vector<Case> cases = {
      {"the desktop's http proxy", {http}, {}, {}, &http_proxy},
      {"the variables win", {http}, {}, {{"HTTP_PROXY", env_url}}, &env_proxy},
      {"ALL_PROXY wins too", {http}, {}, {{"ALL_PROXY", env_url}}, &env_proxy},
      {"NO_PROXY keeps a host direct", {http}, {}, {{"NO_PROXY", "localhost"}}, nullptr},
      {"the desktop's own exceptions", {http}, {"localhost"}, {}, nullptr},
      {"no proxy at all inside a CGI-style environment", {http}, {}, {{"REQUEST_METHOD", "GET"}}, nullptr},
      {"the desktop set to no proxy", {}, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    desktop.set(c.desktop, c.ignore_hosts);
    for (auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    const size_t before_http = http_proxy.heads().size(), before_env = env_proxy.heads().size();
    const int before_direct = LoopbackServer::hits();

    auto r = client.fetch(config("GET", target));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(http_proxy.heads().size() - before_http, c.through == &http_proxy ? 1u : 0u);
    EXPECT_EQ(env_proxy.heads().size() - before_env, c.through == &env_proxy ? 1u : 0u);
    EXPECT_EQ(LoopbackServer::hits() - before_direct, c.through ? 0 : 1);
    if (c.through) {
      EXPECT_TRUE(c.through->heads().back().starts_with("GET " + target + " HTTP/1.1")) << c.through->heads().back();
      EXPECT_EQ(header(r->head, "x-via-proxy"), "1");
    }
  }
}

TEST_F(SystemProxyTest, HttpsGoesThroughTheDesktopsHttpsProxyAndSocksAsVersion5) {
  // The recording proxies refuse, so the requests fail; what they were asked is what counts here.
  RawServer https_proxy([](const std::string&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  RawServer socks_proxy([](const std::string&) { return std::string("\x05\xff", 2); });

  desktop.set({{"org.gnome.system.proxy.https", https_proxy.port()}});
  EXPECT_FALSE(client.fetch(config("GET", "https://app.tarnwick.co/api/files")));
  ASSERT_EQ(https_proxy.heads().size(), 1u);
  EXPECT_TRUE(https_proxy.heads()[0].starts_with("CONNECT app.tarnwick.co:443 HTTP/1.1")) << https_proxy.heads()[0];

  desktop.set({{"org.gnome.system.proxy.socks", socks_proxy.port()}});
  const int before = LoopbackServer::hits();
  EXPECT_FALSE(client.fetch(config("GET", LoopbackServer::url("/echo"))));
  ASSERT_EQ(socks_proxy.heads().size(), 1u);
  ASSERT_FALSE(socks_proxy.heads()[0].empty());
  EXPECT_EQ(socks_proxy.heads()[0][0], '\x05') << "a SOCKS 5 greeting";
  EXPECT_EQ(LoopbackServer::hits(), before);
}

// The desktop's lookup is a seam of the module: here a resolver that answers at once for one server and holds
// the other until released, as a PAC file still on its way (or a PAC script waiting on a slow DNS) would.
TEST(DesktopProxyLookup, ALookupHeldByASlowResolverHoldsOnlyTheRequestsWaitingForIt) {
  struct Resolver {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int asked_for_held = 0;
  };
  auto resolver = std::make_shared<Resolver>();
  ModuleOptions options;
  options.desktop_proxy = [resolver](const Url& url) -> std::optional<std::string> {
    if (url.host != "localhost") return std::nullopt;
    std::unique_lock lock(resolver->lock);
    ++resolver->asked_for_held;
    resolver->changed.notify_all();
    resolver->changed.wait(lock, [&] { return resolver->released; });
    return std::nullopt;
  };
  BridgeClient client{make_module("tarnwick://localhost", nullptr, options)};
  client.scope.allow.push_back("http://127.0.0.1:*");
  const auto send = [&](const std::string& url) {
    Answer rid = client.call("fetch", {{"clientConfig", config("GET", url)}});
    EXPECT_FALSE(rid.failed()) << rid.failure_text();
    return std::pair{rid.value, client.start("fetch_send", {{"rid", rid.value}})};
  };

  auto [first_rid, first] = send(LoopbackServer::url("/echo"));
  auto [second_rid, second] = send(LoopbackServer::url("/echo?second"));
  {
    std::unique_lock lock(resolver->lock);
    ASSERT_TRUE(resolver->changed.wait_for(lock, std::chrono::seconds(10), [&] { return resolver->asked_for_held; }));
  }
  const auto started = std::chrono::steady_clock::now();
  auto other = client.fetch(config("GET", "http://127.0.0.1:" + std::to_string(LoopbackServer::port()) + "/echo"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(client.call("fetch_cancel", {{"rid", first_rid}}).failed());
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("another request and a cancel while the lookup was held: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(first.get().failure_text(), "Request canceled");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  {
    std::lock_guard lock(resolver->lock);
    resolver->released = true;
    resolver->changed.notify_all();
  }
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Answer answered = second.get();
  ASSERT_FALSE(answered.failed()) << answered.failure_text();
  EXPECT_EQ(answered.value["status"], 200);
  EXPECT_EQ(client.call("fetch_cancel_body", {{"rid", answered.value["rid"]}}).kind, Answer::Kind::value);
  EXPECT_EQ(resolver->asked_for_held, 1) << "requests to one server share one lookup";
}

}  // namespace
}  // namespace tarnwick::http_bridge::testing
