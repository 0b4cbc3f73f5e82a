// State shared by the shell's GTK/WebKit files; private to src/shell. Each concern has a part of its own,
// changed only by the file named beside it; the other files read it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"
#include "bridge/bridge.hpp"
#include "context/context.hpp"
#include "file_grants/access.hpp"
#include "file_grants/grants.hpp"
#include "lib/glib_handles.hpp"
#include "notifications/notifications.hpp"
#include "shell/shell.hpp"
#include "watch_folders/watch_folders.hpp"

namespace tarnwick::shell {

// The application and its one window (gtk_shell.cpp). The window, its web view and the view's script
// manager are made on the first activation. GTK destroys the window when it is closed; the references
// held here keep the objects themselves until the shell ends, so they are never left dangling.
struct WindowParts {
  GObjectPtr<GtkApplication> app;
  GObjectPtr<GtkWidget> window;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content;
};

// The page now showing (wkg_scheme.cpp, start_new_page).
struct PageState {
  std::uint64_t webview_id = 1;
  // The key handed to the page; its calls must carry it.
  std::string key;
  // Counts the pages shown: the files of a drop or a file dialog are not delivered to a page that has gone.
  std::uint64_t generation = 0;
};

// A drop from another program on its way to the page (gtk_drop.cpp).
struct DropState {
  // The drag that was dropped, until its file list arrives; compared, never dereferenced.
  const GdkDragContext* context = nullptr;
  bool walking = false;  // a drop's folders are being read
  int x = 0, y = 0;
};

// Keeping the page alive (gtk_recovery.cpp): a page whose process died is loaded again; one that stops
// answering gets a bar with Reload.
struct RecoveryState {
  std::deque<gint64> deaths;  // when the page's process died lately (monotonic microseconds)
  // Why the next page is loaded, handed to it at document start ("crashed", ...); empty for an ordinary load.
  std::string next_reason;
  bool given_up = false;  // the process died too often: the window shows a message instead of the page
  guint unresponsive_timer = 0;
  guint reload_timer = 0;
  GtkWidget* bar = nullptr;      // "The window is not responding" with Reload, above the page
  GtkWidget* stopped = nullptr;  // the message shown in the page's place once the shell gave up
};

struct ShellState {
  context::AppContext ctx;
  std::shared_ptr<bridge::Dispatcher> dispatcher;
  // Files the user chose, known to the page by grant id only.
  std::shared_ptr<file_grants::GrantTable> grants;
  assets::AssetResponder responder{context::own_origin};  // wkg_scheme.cpp
  std::shared_ptr<notifications::RunNotifier> notifier;
  std::shared_ptr<watch_folders::WatchFolders> watch;
  bool automation = false;
  Timings timings;
  std::function<UnsavedFiles()> save_before_quit;
  std::shared_ptr<KeepAwake> keep_awake;

  WindowParts ui;
  PageState page;
  DropState drop;
  RecoveryState recovery;

  // Whether `uri` belongs to the app's own pages (the custom scheme, or the dev server in dev builds).
  bool is_own_uri(const char* uri) const;
};

// Where on the app's own origin the page's bridge calls go ("<path><command>").
inline constexpr std::string_view command_path = "/__cmd/";

// The custom scheme: the embedded assets and the bridge calls (granted files never cross it: uploads stream
// them from disk in the HTTP bridge).
void register_scheme(ShellState& s, WebKitWebContext* context);
// Hands a new key to the next page; drops what the previous page held.
void start_new_page(ShellState& s);
// The user script that gives the app's own pages the key, the host's state and events, and the page side of
// drops and the file dialog (ui/host/pageScript.ts, built into the executable).
void install_page_scripts(ShellState& s);
// Tells the page something: the one call through which every event of the host reaches it. ui/host/events.ts
// names the events and what each carries ("drop-start", "drop-end", "pick", "network"); an event is added
// there and sent from here. Called on the GTK main thread; a page that is gone or not yet started misses it.
void emit_page_event(ShellState& s, const std::string& name, const bridge::Json& detail);
// The interface's first page.
std::string start_uri(const ShellState& s);

// Watches the page's process: loads the interface again when it dies, offers Reload when it stops
// answering. Puts the bar and the message it needs into `column`, around the web view at `view_position`.
void connect_recovery(ShellState& s, GtkBox* column, int view_position);

// File drags from outside: the web view does not give dropped files to the page, so the shell takes the
// drop and hands the page File objects that carry grants.
void connect_drop_handling(ShellState& s);
// Quit (the menu, Ctrl+Q): asks first while files that only memory holds wait (gtk_quit_guard.cpp).
void request_quit(ShellState& s);
// Closing the window asks the same.
void connect_quit_guard(ShellState& s);
// The end of the desktop session waits while the queue tries once more to write (GtkApplication's
// inhibit on logout).
void connect_session_end(ShellState& s);
// Lets the keep-awake inhibitor act for the window once it exists, and lets go of what it holds before
// the application shuts down (gtk_awake.cpp).
void connect_keep_awake(ShellState& s);
// The folder chooser of the watch-folder module ("Add folder…"), over the window.
std::unique_ptr<watch_folders::FolderChooser> make_folder_chooser(ShellState& s);
// The file dialog of the page's file inputs: the host shows it and grants the picked files.
void connect_file_dialog(ShellState& s);
// The chosen files as the page's drop layer takes them, each with a new grant.
bridge::Json granted_files(ShellState& s, const std::vector<file_grants::WalkedFile>& walked);
// What a script call started with webkit_web_view_call_async_javascript_function ended with; null when it
// failed.
GObjectPtr<JSCValue> script_result(GObject* view, GAsyncResult* result);
// Whether the service can be reached as far as the desktop knows, as the "network" event carries it; the
// page gets it at start and hears of every change.
bridge::Json network_state(const ShellState& s);
void connect_network_monitor(ShellState& s);
// Texts from the page or the network may hold invalid UTF-8; they must not break the JSON handed back.
std::string json_text(const bridge::Json& value);

}  // namespace tarnwick::shell
