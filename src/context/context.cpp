#include "context/context.hpp"

#include "context/build_config.hpp"
#include "context/icon_data.hpp"

namespace tarnwick::context {

const char* const version_text = TARNWICK_VERSION;
const char* const service_origin = TARNWICK_SERVICE_ORIGIN;

std::expected<Version, std::string> parse_version(const std::string& text) {
  const auto invalid = std::unexpected("invalid version: " + text);
  Version v;
  // Pointers to the three fields let one loop fill them in order.
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // At most nine digits, so the number always fits.
    if (end == pos || end - pos > 9 || (end - pos > 1 && text[pos] == '0')) return invalid;
    *parts[i] = static_cast<unsigned>(std::stoul(text.substr(pos, end - pos)));
    // The first two numbers must be followed by a dot, and the last must end the text. "0.1.14"
    // gives 0, 1 and 14; "1.2" fails at the missing second dot, "1.02.3" at the leading zero and
    // "1.2.3-beta" at the trailing text.
    if (i < 2) {
      if (end >= text.size() || text[end] != '.') return invalid;
      pos = end + 1;
    } else if (end != text.size()) {
      return invalid;
    }
  }
  return v;
}

bridge::Scope http_scope(const std::string& service_origin, const std::string& service_domain) {
  bridge::Scope scope;
  scope.allow = {
      "http://localhost:*",
      service_origin + "/*",
      "https://*." + service_domain + "/*",
  };
  return scope;
}

static bridge::Grant main_grant(const std::string& service_origin, const std::string& service_domain) {
  bridge::Grant g;
  g.window_label = "main";
  g.commands = {
      // clear_cookies, fetch_progress and fetch_outcome are the host's own additions: sign-out empties the
      // cookie jar, the upload rows follow the bytes sent, and the upload queue decides on retries. upload_send
      // and upload_cancel hand the host uploads in batches, which it sends several at once; upload_settings
      // sets how many and the speed limit, upload_pause stops and resumes sending.
      {"http",
       {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body", "clear_cookies",
        "fetch_progress", "fetch_outcome", "upload_send", "upload_cancel", "upload_settings", "upload_pause"}},
      {"store",
       {"load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
        "reload", "save"}},
      // After a restart the upload queue asks which of its files are still there; the checks before an
      // upload and watch matching ask the DICOM facts of many files at once.
      {"file_grants", {"check", "dicom_facts"}},
      // The upload queue kept on disk, and the DICOM instances it has sent to each patient.
      {"upload_queue", {"load", "add", "set", "remove", "settled", "saving", "sent_instances", "remember_sent"}},
      // Folders whose new files the host offers by itself, for the signed-in user.
      {"watch_folders", {"session", "list", "add", "confirm", "remove", "ignore", "decide_series", "series"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"resources", {"close"}},
      {"app",
       {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener", "shell_version"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "title",
        "theme",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "is_always_on_top",
        "internal_toggle_maximize"}},
  };
  g.scopes["http"] = http_scope(service_origin, service_domain);
  return g;
}

std::expected<AppContext, std::string> build() {
  AppContext c;
  c.package.name = product_name;
  c.package.version_text = version_text;
  auto version = parse_version(c.package.version_text);
  // The context is given up as a whole; no caller gets one with a half-filled version.
  if (!version) return std::unexpected(version.error());
  c.package.version = *version;
  c.package.description = "Tarnwick file uploader for clinics";
  c.identifier = identifier;
  c.service_origin = service_origin;
  c.dev_server_url = TARNWICK_DEV_SERVER_URL;
  c.automation = TARNWICK_AUTOMATION_BUILD;
  // Uses `c.service_origin`, so it has to come after that field is set.
  c.grant = main_grant(c.service_origin, TARNWICK_SERVICE_DOMAIN);

  c.icon.width = icon_data::width;
  c.icon.height = icon_data::height;
  // sizeof counts bytes, which equals the number of elements only while the icon data is an array
  // of one-byte values, not a pointer.
  c.icon.rgba.assign(icon_data::rgba, icon_data::rgba + sizeof(icon_data::rgba));
  // Four bytes per pixel: a 32 by 32 icon needs 4096. The width is widened first so that the
  // product is computed in size_t, not in unsigned.
  if (c.icon.rgba.size() != size_t{c.icon.width} * c.icon.height * 4) return std::unexpected("bad window icon");
  return c;
}

}  // namespace tarnwick::context
