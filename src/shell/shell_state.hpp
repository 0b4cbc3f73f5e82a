// State shared by the shell's GTK/WebKit files; private to src/shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "bridge/bridge.hpp"
#include "context/context.hpp"
#include "file_grants/grants.hpp"
#include "lib/glib_handles.hpp"

namespace tarnwick::shell {

struct ShellState {
  context::AppContext ctx;
  std::shared_ptr<bridge::Dispatcher> dispatcher;
  assets::AssetResponder responder{context::own_origin};
  bool automation = false;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::uint64_t webview_id = 1;

  // The key handed to the page now showing; calls must carry it.
  std::string page_key;

  // Files the user chose, known to the page by grant id only.
  std::shared_ptr<file_grants::GrantTable> grants;
  // Counts the pages shown: the answer to a drop on a page that has gone is not delivered.
  std::uint64_t page_generation = 0;
  // The drag that was dropped, until its file list arrives; compared, never dereferenced.
  const GdkDragContext* drop_context = nullptr;
  bool drop_walking = false;    // a drop's folders are being read
  int drop_x = 0, drop_y = 0;

  // Whether `uri` belongs to the app's own pages (the custom scheme, or the dev server in dev builds).
  bool is_own_uri(const char* uri) const;
};

// The custom scheme: assets, bridge calls and the bytes of granted files.
void register_scheme(ShellState& s, WebKitWebContext* context);
// Hands a new key to the next page; drops what the previous page held.
void start_new_page(ShellState& s);
// The user script that gives the app's own pages the key and the drop delivery.
void install_page_scripts(ShellState& s);

// File drags from outside: the web view does not give dropped files to the page, so the shell takes the
// drop and hands the page File objects that carry grants.
void connect_drop_handling(ShellState& s);
// The page side of the drop layer and the file dialog, installed with the bridge key.
extern const char* const drop_page_script;
// The file dialog of the page's file inputs: the host shows it and grants the picked files.
void connect_file_dialog(ShellState& s);
// The chosen files as the page's drop layer takes them, each with a new grant.
bridge::Json granted_files(ShellState& s, const std::vector<file_grants::WalkedFile>& walked);
void run_page_script(ShellState& s, const std::string& script);
// Whether the service can be reached as far as the desktop knows; the page hears of every change.
bool network_available(const ShellState& s);
void connect_network_monitor(ShellState& s);
std::string json_text(const bridge::Json& value);

// A random key of 128 bits from the system's CSPRNG, as hex.
std::string random_key();

}  // namespace tarnwick::shell
