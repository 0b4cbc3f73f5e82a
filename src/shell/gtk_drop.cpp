// File drags from outside the window. WebKitGTK gives the page neither the files nor their bytes (and,
// left alone, navigates to a dropped file), so the shell takes the drop, registers the files under a
// one-time token and asks the page to build an ordinary drop event from them.
#include <cstdio>
#include <functional>

#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

constexpr std::uint64_t drop_byte_limit = 26214400;  // larger files are judged by size alone

std::string json_escape(const std::string& text) {
  return bridge::Json(text).dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
}

void add_path(ShellState& s, GFile* file, const std::string& relative_prefix, bool top) {
  GError* raw_error = nullptr;
  GObjectPtr<GFileInfo> info(g_file_query_info(
      file, "standard::name,standard::type,standard::size,standard::content-type,time::modified",
      G_FILE_QUERY_INFO_NONE, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!info) return;
  const std::string name = g_file_info_get_name(info.get());
  const GFileType type = g_file_info_get_file_type(info.get());
  if (type == G_FILE_TYPE_DIRECTORY) {
    // Folders are read depth first, entries in the order the system lists them.
    const std::string prefix = relative_prefix + name + "/";
    GObjectPtr<GFileEnumerator> children(g_file_enumerate_children(
        file, "standard::name", G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!children) return;
    while (true) {
      GFileInfo* child_info = nullptr;
      GFile* child = nullptr;
      if (!g_file_enumerator_iterate(children.get(), &child_info, &child, nullptr, nullptr) || !child) break;
      add_path(s, child, prefix, false);
    }
    return;
  }
  if (type != G_FILE_TYPE_REGULAR) return;
  DroppedFile f;
  GCharPtr path(g_file_get_path(file));
  if (!path) return;
  f.path = path.get();
  f.name = name;
  f.relative_path = top ? std::string() : relative_prefix + name;
  f.size = static_cast<std::uint64_t>(g_file_info_get_size(info.get()));
  const char* content_type = g_file_info_get_content_type(info.get());
  if (content_type) {
    GCharPtr mime(g_content_type_get_mime_type(content_type));
    // The page decides by extension when no type is known, as a browser leaves it empty.
    if (mime && std::string(mime.get()) != "application/octet-stream") f.type = mime.get();
  }
  GDateTime* modified = g_file_info_get_modification_date_time(info.get());
  if (modified) {
    f.modified_ms = g_date_time_to_unix(modified) * 1000 + g_date_time_get_microsecond(modified) / 1000;
    g_date_time_unref(modified);
  }
  s.dropped.push_back(std::move(f));
}

void deliver_to_page(ShellState& s) {
  std::string files = "[";
  for (size_t i = 0; i < s.dropped.size(); ++i) {
    const DroppedFile& f = s.dropped[i];
    if (i) files += ",";
    files += "{\"index\":" + std::to_string(i) + ",\"name\":" + json_escape(f.name) +
             ",\"type\":" + json_escape(f.type) + ",\"size\":" + std::to_string(f.size) +
             ",\"lastModified\":" + std::to_string(f.modified_ms) +
             ",\"relativePath\":" + json_escape(f.relative_path) + "}";
  }
  files += "]";
  const double zoom = webkit_web_view_get_zoom_level(s.view);
  const std::string script = "window.__tarnwickDeliverDrop && window.__tarnwickDeliverDrop({token:" +
                             json_escape(s.drop_token) + ",x:" + std::to_string(s.drop_x / zoom) +
                             ",y:" + std::to_string(s.drop_y / zoom) + ",byteLimit:" +
                             std::to_string(drop_byte_limit) + ",files:" + files + "});";
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool has_uris = false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) has_uris = true;
  }
  if (!has_uris) return FALSE;  // text and other drags stay with the web view
  s.drop_requested = true;
  s.drop_x = x;
  s.drop_y = y;
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  // The web view asks for the list itself while the pointer moves; only the request made at drop time
  // is ours.
  if (!s.drop_requested) return;
  s.drop_requested = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  gchar** uris = gtk_selection_data_get_uris(selection);
  s.dropped.clear();
  for (gchar** u = uris; u && *u; ++u) {
    GObjectPtr<GFile> file(g_file_new_for_uri(*u));
    if (g_file_is_native(file.get())) add_path(s, file.get(), "", true);
  }
  g_strfreev(uris);
  const bool any = !s.dropped.empty();
  if (any) {
    s.drop_token = random_key();
    deliver_to_page(s);
  }
  // Never "delete": the source also offers a move, and would remove the user's file.
  gtk_drag_finish(context, any, FALSE, time);
}

}  // namespace

void connect_drop_handling(ShellState& s) {
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(on_drag_drop), &s);
  g_signal_connect(s.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &s);
}

}  // namespace tarnwick::shell
