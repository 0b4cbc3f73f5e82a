#include "bridge/bridge.hpp"

namespace tarnwick::bridge {

std::string not_allowed_text(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

void Dispatcher::add_module(const std::string& name, std::shared_ptr<Module> module) {
  modules_.emplace_back(name, std::move(module));
}

void Dispatcher::dispatch(Call call, const Reply& reply) {
  static constexpr std::string_view prefix = "plugin:";
  if (!call.name.starts_with(prefix)) {
    if (own_ && own_(call, reply)) return;
    reply(Answer::fail(not_found_text(call.name)));
    return;
  }

  // The grant covers the main window's own pages only; anything else has no grant at all.
  const auto bar = call.name.find('|');
  const std::string module_name =
      call.name.substr(prefix.size(), bar == std::string::npos ? std::string::npos : bar - prefix.size());
  const std::string command = bar == std::string::npos ? std::string() : call.name.substr(bar + 1);
  bool granted = call.caller.own_page && call.caller.window_label == grant_.window_label;
  if (granted) {
    auto it = grant_.commands.find(module_name);
    granted = it != grant_.commands.end() && it->second.contains(command);
  }
  if (!granted) {
    reply(Answer::fail(not_allowed_text(call.name)));
    return;
  }

  static const Scope no_scope;
  auto scope_it = grant_.scopes.find(module_name);
  const Scope& scope = scope_it == grant_.scopes.end() ? no_scope : scope_it->second;
  for (auto& [name, module] : modules_) {
    if (name == module_name) {
      if (!module->handle(command, call, scope, reply)) reply(Answer::fail(not_found_text(command)));
      return;
    }
  }
  reply(Answer::fail(not_found_text(command)));
}

void Dispatcher::exit() {
  for (auto& [name, module] : modules_) module->on_exit();
}

void Dispatcher::set_event_sink(const EventSink& sink) {
  for (auto& [name, module] : modules_) module->set_event_sink(sink);
}

void Dispatcher::webview_reset(std::uint64_t webview_id) {
  for (auto& [name, module] : modules_) module->on_webview_reset(webview_id);
}

}  // namespace tarnwick::bridge
