// The "plugin:http|..." commands: argument binding at the edge, the work on the engine's worker.
#include <utility>

#include "bridge/args.hpp"
#include "http_bridge/cookie_jar.hpp"
#include "http_bridge/engine.hpp"
#include "http_bridge/http_bridge.hpp"

#ifndef TARNWICK_HTTP_VERSION
// Turns a page's commands into calls on one Engine and passes the reply along, so the engine
// answers unless binding the id fails here first. A "fetch" yields an id, and the commands in the
// table below take such an id back as "rid". A web view's id travels with each of those calls and
// decides whose resources are touched.
#define TARNWICK_HTTP_VERSION "0"
#endif

namespace tarnwick::http_bridge {
namespace {

using bridge::Answer;

std::string scheme_of(const std::string& origin) {
  size_t colon = origin.find(':');
  return colon == std::string::npos ? std::string() : origin.substr(0, colon);
}

class HttpModule final : public bridge::Module {
 public:
  HttpModule(std::string own_origin, std::shared_ptr<file_grants::GrantTable> grants, ModuleOptions options)
      : own_origin_(std::move(own_origin)),
        engine_(settings(std::move(grants), std::move(options)), process_cookie_jar()) {}

  bool handle(const std::string& command, bridge::Call& call, const bridge::Scope& scope,
              bridge::Reply reply) override {
    const std::uint64_t view = call.caller.webview_id;
    if (command == "fetch") {
      engine_.fetch(view, origin_for(call.caller), std::move(call.args), std::move(call.payload), scope,
                    std::move(reply));
      return true;
    }
    if (command == "upload_send") {
      engine_.queue_uploads(view, origin_for(call.caller), std::move(call.args), std::move(call.payload), scope,
                            std::move(reply));
      return true;
    }
    if (command == "upload_cancel") {
      engine_.cancel_uploads(view, std::move(call.args), std::move(reply));
      return true;
    }
    if (command == "upload_settings") {
      engine_.upload_settings(std::move(call.args), std::move(reply));
      return true;
    }
    if (command == "upload_pause") {
      engine_.pause_uploads(std::move(call.args), std::move(reply));
      return true;
    }
    if (command == "clear_cookies") {
      engine_.clear_cookies(std::move(reply));
      return true;
    }
    using Start = void (Engine::*)(std::uint64_t, std::uint64_t, bridge::Reply);
    static const std::pair<const char*, Start> by_rid[] = {
        {"fetch_send", &Engine::send},         {"fetch_read_body", &Engine::read_body},
        {"fetch_cancel", &Engine::cancel},     {"fetch_cancel_body", &Engine::cancel_body},
        {"fetch_progress", &Engine::progress}, {"fetch_outcome", &Engine::outcome},
    };
    for (auto& [name, start] : by_rid) {
      if (command != name) continue;
      auto rid = bind_rid(call, command);
      if (!rid) {
        reply(Answer::fail(rid.error()));
        return true;
      }
      (engine_.*start)(view, *rid, std::move(reply));
      return true;
    }
    return false;
  }

  void on_exit() override { engine_.stop(); }

  void on_webview_reset(std::uint64_t webview_id) override { engine_.drop_webview(webview_id); }

  void set_event_sink(bridge::EventSink sink) override { engine_.set_event_sink(std::move(sink)); }

 private:
  // Pages served from the app's own scheme send its fixed origin; any other page sends its own.
  std::string origin_for(const bridge::Caller& caller) const {
    // Only schemes are compared, not host or port.
    if (caller.origin.empty() || scheme_of(caller.origin) == scheme_of(own_origin_)) return own_origin_;
    return caller.origin;
  }

  static EngineSettings settings(std::shared_ptr<file_grants::GrantTable> grants, ModuleOptions options) {
    EngineSettings s;
    s.user_agent = "tarnwick-http/" TARNWICK_HTTP_VERSION;
    s.grants = std::move(grants);
    s.file_stall_limit = options.file_stall_limit;
    if (options.desktop_proxy) s.desktop_proxy = std::move(options.desktop_proxy);
    s.uploads = std::move(options.uploads);
    s.on_sending = std::move(options.on_sending);
    s.ca_file = std::move(options.ca_file);
    return s;
  }

  static std::expected<std::uint64_t, std::string> bind_rid(const bridge::Call& call, const std::string& command) {
    const bridge::Args args(call.args, command);
    const auto given = args.required("rid");
    if (!given) return std::unexpected(given.error());
    const auto& rid = **given;
    // Any unsigned 64-bit id is taken. The text says "u32" all the same: it is worded like the fetch
    // arguments' failures (see json_kind in fetch_request.cpp), which the page gets unchanged.
    if (!rid.is_number_unsigned() && !(rid.is_number_integer() && rid.get<long long>() >= 0)) {
      return std::unexpected(args.invalid("rid", "invalid type: " + rid.dump() + ", expected u32"));
    }
    return rid.get<std::uint64_t>();
  }

  std::string own_origin_;
  Engine engine_;
};

}  // namespace

std::shared_ptr<bridge::Module> make_module(const std::string& own_origin,
                                            std::shared_ptr<file_grants::GrantTable> grants, ModuleOptions options) {
  return std::make_shared<HttpModule>(own_origin, std::move(grants), std::move(options));
}

}  // namespace tarnwick::http_bridge
