// The command bridge as the host core sees it: a call names a command and carries one JSON argument
// object (plus, for binary payloads, raw bytes beside it); the answer is a JSON value, raw bytes, or a
// failure text. The transport that carries calls from the page lives in src/shell.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::bridge {

using Json = nlohmann::json;

struct Answer {
  enum class Kind { value, bytes, failure };
  Kind kind = Kind::value;
  Json value;         // the success value, or for a failure the failure text as a JSON string
  std::string bytes;  // raw bytes of a binary success value

  static Answer ok(Json v = nullptr) { return {Kind::value, std::move(v), {}}; }
  static Answer raw(std::string b) { return {Kind::bytes, nullptr, std::move(b)}; }
  static Answer fail(std::string text) { return {Kind::failure, Json(std::move(text)), {}}; }

  bool failed() const { return kind == Kind::failure; }
  std::string failure_text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Called exactly once per call, from any thread; the transport hands the answer to the page on the
// GTK main thread.
using Reply = std::function<void(Answer)>;

// Something the host tells the app's current page without being asked (how uploads are going). Callable
// from any thread; the transport delivers it on the GTK main thread, in the order given.
using EventSink = std::function<void(const std::string& name, Json detail)>;

// Who made the call. Resources (pending requests, bodies, stores) are held per web view.
struct Caller {
  std::uint64_t webview_id = 0;
  std::string window_label = "main";
  std::string origin;     // the calling page's origin, e.g. "tarnwick://localhost"
  bool own_page = false;  // the page was served by the app itself
};

struct Call {
  std::string name;  // full command name, e.g. "plugin:store|get"
  Json args = Json::object();
  std::optional<std::string> payload;  // raw bytes sent beside the arguments, when the page attached any
  Caller caller;
};

// URL patterns attached to a grant; checked by the module that uses them (the HTTP bridge).
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A host service reached through "plugin:<module>|<command>".
class Module {
 public:
  virtual ~Module() = default;
  // Start `command` (the part after "|"). Returns false, without calling `reply`, when the module does
  // not know the command. Otherwise `reply` is called exactly once, now or later from any thread.
  virtual bool handle(const std::string& command, Call& call, const Scope& scope, Reply reply) = 0;
  // The application is ending: finish final work (blocking is fine).
  virtual void on_exit() {}
  // A web view went away or loaded a new page: drop the resources it held.
  virtual void on_webview_reset(std::uint64_t /*webview_id*/) {}
  // Where the module's events for the page go; given once the window exists.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink parameter; the overrides keep what they get
  virtual void set_event_sink(EventSink /*sink*/) {}
};

// The program's own commands. Returns false, without calling `reply`, when the name is not one of them;
// otherwise `reply` is called exactly once, now or later from any thread.
using OwnHandler = std::function<bool(const Call&, Reply)>;

struct Grant {
  std::string window_label;
  std::map<std::string, std::set<std::string>> commands;  // module -> permitted commands
  std::map<std::string, Scope> scopes;                    // module -> scope handed with its calls
};

class Dispatcher {
 public:
  Dispatcher() = default;
  explicit Dispatcher(Grant grant) : grant_(std::move(grant)) {}

  // The permission set comes with the application context, which is built after registration.
  void set_grant(Grant grant) { grant_ = std::move(grant); }

  void add_module(const std::string& name, std::shared_ptr<Module> module);
  void set_own_handler(OwnHandler handler) { own_ = std::move(handler); }

  // Dispatches one accepted call; `reply` is called exactly once.
  void dispatch(Call call, const Reply& reply);

  void exit();
  void webview_reset(std::uint64_t webview_id);
  void set_event_sink(const EventSink& sink);

 private:
  Grant grant_;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> modules_;  // in registration order
  OwnHandler own_;
};

// Failure texts shared by the dispatcher and the argument binding (bridge/args.hpp).
std::string not_allowed_text(const std::string& name);
std::string not_found_text(const std::string& name);
std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& reason);

}  // namespace tarnwick::bridge
