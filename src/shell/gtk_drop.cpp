// File drags from outside the window. WebKitGTK gives the page neither the files nor their bytes (and,
// left alone, navigates to a dropped file), so the shell takes the drop itself: it asks the page whether
// an enabled drop zone is under the pointer, reads dropped folders on a worker thread, grants each file
// and hands the page an ordinary drop event whose File objects carry their grant instead of their bytes.
#include <algorithm>
#include <atomic>
#include <thread>

#include "file_grants/file_types.hpp"
#include "file_grants/folder_walk.hpp"
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

constexpr const char* too_many_files_text =
    "Nothing was added: a drop can hold at most 10,000 files. Drop fewer files or a smaller folder.";
constexpr const char* unreadable_folder_text = "Nothing was added: the folder could not be read.";

// One drop on its way from the worker thread back to the page. Shared by the walking thread and the main
// thread: a walk on a folder that stopped answering is given up while its thread may still be stuck, and
// whatever that thread finally brings back finds the job settled and is dropped.
struct WalkJob {
  ShellState* shell = nullptr;
  std::uint64_t page = 0;
  double x = 0, y = 0;
  std::atomic<std::uint64_t> steps{0};  // entries looked at so far
  file_grants::WalkResult result;       // written by the walking thread before it hands the job back
  // Main thread only.
  bool settled = false;  // delivered to the page, or given up
  std::uint64_t steps_seen = 0;
  gint64 progress_at = 0;  // when steps last moved (monotonic microseconds)
  guint watch = 0;
};

}  // namespace

bridge::Json granted_files(ShellState& s, const std::vector<file_grants::WalkedFile>& walked) {
  bridge::Json files = bridge::Json::array();
  for (const auto& f : walked) files.push_back(file_grants::host_file_json(f, s.grants->add(f.path, f.stamp)));
  return files;
}

namespace {

gboolean deliver_walk(gpointer data) {
  const std::shared_ptr<WalkJob> job = *static_cast<std::shared_ptr<WalkJob>*>(data);
  if (job->settled) return G_SOURCE_REMOVE;  // given up while it was stuck
  job->settled = true;
  if (job->watch) g_source_remove(job->watch);
  ShellState& s = *job->shell;
  s.drop.walking = false;
  if (job->page != s.page.generation) return G_SOURCE_REMOVE;  // the page that was dropped on is gone
  bridge::Json drop = {{"x", job->x}, {"y", job->y}};
  if (job->result.too_many) {
    drop["refused"] = too_many_files_text;
  } else {
    drop["files"] = granted_files(s, job->result.files);
  }
  emit_page_event(s, "drop-end", drop);
  return G_SOURCE_REMOVE;
}

// A walk whose thread has looked at nothing new for the stall limit is stuck in the system (a network share
// that stopped answering): the drop ends as refused, and later drops are taken again.
gboolean watch_walk(gpointer data) {
  const std::shared_ptr<WalkJob>& job = *static_cast<std::shared_ptr<WalkJob>*>(data);
  if (job->settled) return G_SOURCE_REMOVE;
  const gint64 now = g_get_monotonic_time();
  const std::uint64_t steps = job->steps.load(std::memory_order_relaxed);
  if (steps != job->steps_seen) {
    job->steps_seen = steps;
    job->progress_at = now;
    return G_SOURCE_CONTINUE;
  }
  ShellState& s = *job->shell;
  if (now - job->progress_at < std::chrono::duration_cast<std::chrono::microseconds>(s.timings.file_stall).count()) {
    return G_SOURCE_CONTINUE;
  }
  g_log("tarnwick-shell", G_LOG_LEVEL_MESSAGE, "a dropped folder made no progress for %.1f s: the drop is refused",
        std::chrono::duration<double>(s.timings.file_stall).count());
  job->settled = true;
  job->watch = 0;
  s.drop.walking = false;
  if (job->page == s.page.generation) {
    emit_page_event(s, "drop-end", {{"x", job->x}, {"y", job->y}, {"refused", unreadable_folder_text}});
  }
  return G_SOURCE_REMOVE;
}

void start_walk(ShellState& s, std::vector<std::string> paths, double x, double y) {
  s.drop.walking = true;
  auto job = std::make_shared<WalkJob>();
  job->shell = &s;
  job->page = s.page.generation;
  job->x = x;
  job->y = y;
  job->progress_at = g_get_monotonic_time();
  emit_page_event(s, "drop-start", {{"x", x}, {"y", y}});
  const auto free_job = [](gpointer p) { delete static_cast<std::shared_ptr<WalkJob>*>(p); };
  const auto every = std::clamp<std::int64_t>(s.timings.file_stall.count() / 4, 50, 1000);
  job->watch = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(every), watch_walk,
                                  new std::shared_ptr<WalkJob>(job), free_job);
  // A big tree takes a while to read: the window must keep answering meanwhile.
  std::thread([job, paths = std::move(paths), free_job] {
    job->result = file_grants::walk_dropped(paths, {}, &job->steps);
    // Typing may read a few KiB of a file: here, not on the window's thread, and counted as steps so that
    // a file that stops answering ends the drop like a folder that does.
    file_grants::type_files(job->result.files, &job->steps);
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_walk, new std::shared_ptr<WalkJob>(job), free_job);
  }).detach();
}

// Where a drop stands between GTK's signals and the page's answer.
struct PendingDrop {
  ShellState* shell;
  GObjectPtr<GdkDragContext> context;
  guint time;
  std::vector<std::string> paths;
  double x, y;
};

void finish_drop(PendingDrop& drop, bool accepted) {
  // Never "delete": the source also offers a move, and would remove the user's file.
  gtk_drag_finish(drop.context.get(), accepted, FALSE, drop.time);
}

void on_zone_checked(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingDrop> drop(static_cast<PendingDrop*>(data));
  const GObjectPtr<JSCValue> value = script_result(view, result);
  const bool zone = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
  ShellState& s = *drop->shell;
  // A drop outside an enabled zone (or while uploads run and the zones are off) is refused at once, so
  // the file manager sees it refused; nothing is read and nothing is queued.
  const bool take = zone && !s.drop.walking;
  finish_drop(*drop, take);
  if (take) start_walk(s, std::move(drop->paths), drop->x, drop->y);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool has_uris = false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) has_uris = true;
  }
  if (!has_uris) return FALSE;  // text and other drags stay with the web view
  s.drop.context = context;
  s.drop.x = x;
  s.drop.y = y;
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  // The web view asks for the data itself while the pointer moves, and its answers may still be on their
  // way when the drop comes: only a uri list for the drag that was dropped is ours. Anything else goes on
  // to the web view, whose own drag state must see every answer it asked for.
  if (context != s.drop.context ||
      gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list")) {
    return;
  }
  s.drop.context = nullptr;
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  auto drop = std::make_unique<PendingDrop>(PendingDrop{&s, ref(context), time, {}, 0, 0});
  GStrvPtr uris(gtk_selection_data_get_uris(selection));
  for (gchar** u = uris.get(); u && *u; ++u) {
    GObjectPtr<GFile> file(g_file_new_for_uri(*u));
    GCharPtr path(g_file_get_path(file.get()));
    if (path) drop->paths.emplace_back(path.get());
  }
  if (drop->paths.empty()) {  // a link or a remote location: nothing the page could upload
    finish_drop(*drop, false);
    return;
  }
  const double zoom = webkit_web_view_get_zoom_level(s.ui.view.get());
  drop->x = s.drop.x / zoom;
  drop->y = s.drop.y / zoom;
  GVariantDict point;
  g_variant_dict_init(&point, nullptr);
  g_variant_dict_insert(&point, "x", "d", drop->x);
  g_variant_dict_insert(&point, "y", "d", drop->y);
  webkit_web_view_call_async_javascript_function(
      s.ui.view.get(), "return window.__tarnwickDropZoneAt ? window.__tarnwickDropZoneAt(x, y) : false;", -1,
      g_variant_dict_end(&point), nullptr, nullptr, nullptr, on_zone_checked, drop.release());
}

}  // namespace

void connect_drop_handling(ShellState& s) {
  connect_file_dialog(s);
  g_signal_connect(s.ui.view.get(), "drag-drop", G_CALLBACK(on_drag_drop), &s);
  g_signal_connect(s.ui.view.get(), "drag-data-received", G_CALLBACK(on_drag_data_received), &s);
}

}  // namespace tarnwick::shell
