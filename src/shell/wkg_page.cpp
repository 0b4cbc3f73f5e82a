// The app's own page as the shell speaks to it: the script installed in it at document start
// (ui/host/pageScript.ts, built into the executable), the events the host sends it (ui/host/events.ts) and
// the scripts run in it.
#include <string>

#include "shell/page_script.hpp"
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

std::string json_text(const bridge::Json& value) {
  return value.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
}

// Given to the app's own pages only (the script's allow list), before any of their scripts run. The built
// script reads its setup from the scope around it, so the key is in no global a page could read first.
void install_page_scripts(ShellState& s) {
  webkit_user_content_manager_remove_all_scripts(s.ui.content.get());
  const std::string origin = context::own_origin;
  const bridge::Json setup = {
      {"bridge", {{"key", s.page.key}, {"commandBase", origin + std::string(command_path)}}},
      // The host's state when the page starts; each part is then kept up to date by its event.
      {"state", {{"network", network_state(s)}}},
  };
  // Why the host loaded this page again, or null: { reason: "crashed" | "out-of-memory" | "unresponsive" }.
  const bridge::Json recovery =
      s.recovery.next_reason.empty() ? bridge::Json(nullptr) : bridge::Json{{"reason", s.recovery.next_reason}};
  const std::string source = "Object.defineProperty(window, \"__tarnwickRecovery\", { value: Object.freeze(" +
                             json_text(recovery) +
                             "), enumerable: false });\n(() => {\nconst tarnwickPageSetup = " + json_text(setup) +
                             ";\n" + std::string(page_script_source) + "\n})();\n";
  const std::string own = origin + "/*";
  const std::string dev = s.ctx.dev_server_url.empty() ? std::string() : s.ctx.dev_server_url + "*";
  const char* allow[] = {own.c_str(), dev.empty() ? nullptr : dev.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(s.ui.content.get(), script);
  webkit_user_script_unref(script);
}

void emit_page_event(ShellState& s, const std::string& name, const bridge::Json& detail) {
  // What the host tells names files and patients: only the app's own pages hear it.
  if (!s.ui.view || !s.is_own_uri(webkit_web_view_get_uri(s.ui.view.get()))) return;
  const std::string script =
      "window.__tarnwickHostEvent && window.__tarnwickHostEvent(" + json_text(name) + ", " + json_text(detail) + ");";
  webkit_web_view_evaluate_javascript(s.ui.view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

GObjectPtr<JSCValue> script_result(GObject* view, GAsyncResult* result) {
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  GErrorPtr error(raw_error);
  return value;
}

}  // namespace tarnwick::shell
