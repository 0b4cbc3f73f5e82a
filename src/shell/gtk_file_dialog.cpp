// The page's file dialog. WebKit would show its own and hand the page files it reads itself; the shell
// shows the dialog instead, with the opening input's accept list as its filter, grants the picked files
// and gives that input File objects carrying their grants, as a drop does. Uploads then stream them from
// disk like dropped files.
#include <thread>

#include "file_grants/chooser_filter.hpp"
#include "file_grants/file_types.hpp"
#include "file_grants/folder_walk.hpp"
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

struct PickRequest {
  ShellState* shell;
  GObjectPtr<WebKitFileChooserRequest> request;
  std::uint64_t page;
  GObjectPtr<GtkFileChooserNative> dialog;
};

GtkFileFilter* filter_for(const std::string& accept) {
  const file_grants::ChooserFilter wanted = file_grants::chooser_filter(accept);
  if (wanted.empty()) return nullptr;
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Images, PDFs, Word files, STL, DICOM, ZIP");
  for (const auto& type : wanted.media_types) gtk_file_filter_add_mime_type(filter, type.c_str());
  for (const auto& pattern : wanted.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
  return filter;
}

// The picked files on their way from the thread that takes their stamps back to the page.
struct PickedFiles {
  ShellState* shell;
  std::uint64_t page;
  std::vector<std::string> paths;
  file_grants::WalkResult picked;
};

gboolean deliver_pick(gpointer data) {
  std::unique_ptr<PickedFiles> pick(static_cast<PickedFiles*>(data));
  ShellState& s = *pick->shell;
  if (pick->picked.files.empty() || pick->page != s.page.generation) return G_SOURCE_REMOVE;
  emit_page_event(s, "pick", {{"files", granted_files(s, pick->picked.files)}});
  return G_SOURCE_REMOVE;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickRequest> pick(static_cast<PickRequest*>(data));
  ShellState& s = *pick->shell;
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GObjectSListPtr files(gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog)));
    for (GSList* f = files.get(); f; f = f->next) {
      GCharPtr path(g_file_get_path(G_FILE(f->data)));
      if (path) paths.emplace_back(path.get());
    }
  }
  // The page gets the files from us; WebKit's own request ends without any.
  webkit_file_chooser_request_cancel(pick->request.get());
  if (paths.empty() || pick->page != s.page.generation) return;
  // Picked files are few, but one on a network share that stopped answering would hold the window: their
  // stamps are taken on a thread of their own. Files that never answer are never delivered.
  auto* picked = new PickedFiles{&s, pick->page, std::move(paths), {}};
  std::thread([picked] {
    picked->picked = file_grants::walk_dropped(picked->paths, {.max_depth = 0, .max_files = 10000});
    file_grants::type_files(picked->picked.files);
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_pick, picked, nullptr);
  }).detach();
}

void on_accept_known(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PickRequest> pick(static_cast<PickRequest*>(data));
  const GObjectPtr<JSCValue> value = script_result(view, result);
  std::string accept;
  if (value && jsc_value_is_string(value.get())) {
    GCharPtr text(jsc_value_to_string(value.get()));
    accept = text.get();
  }
  ShellState& s = *pick->shell;
  pick->dialog.reset(gtk_file_chooser_native_new("Choose files", GTK_WINDOW(s.ui.window.get()),
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pick->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(pick->request.get()));
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (GtkFileFilter* filter = filter_for(accept)) {
    gtk_file_chooser_add_filter(chooser, filter);  // takes it
    // DICOM files are often named without an extension the filter could know them by (IMG00001): they can
    // still be chosen, and are then typed by their content like dropped ones.
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pick->dialog.get()), TRUE);
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(pick->dialog.get());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pick.release());
  gtk_native_dialog_show(dialog);
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  auto* pick = new PickRequest{&s, ref(request), s.page.generation, nullptr};
  webkit_web_view_call_async_javascript_function(
      view, "return window.__tarnwickFileInputAccept ? window.__tarnwickFileInputAccept() : '';", -1, nullptr, nullptr,
      nullptr, nullptr, on_accept_known, pick);
  return TRUE;
}

}  // namespace

void connect_file_dialog(ShellState& s) {
  g_signal_connect(s.ui.view.get(), "run-file-chooser", G_CALLBACK(on_run_file_chooser), &s);
}

}  // namespace tarnwick::shell
