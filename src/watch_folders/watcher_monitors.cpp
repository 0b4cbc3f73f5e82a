// Hearing of changes in the watched folders: a GFileMonitor per folder and subfolder, with the events it
// sends turned into files to follow and folders to read; or, for a folder whose changes cannot be heard of
// (a network share, or one the kernel will not watch), a look on a timer. And the walks of a folder, which
// set up its monitors as they go.
#include <sys/stat.h>

#include <glib.h>

#include <unordered_set>

#include "file_grants/access.hpp"
#include "file_grants/file_types.hpp"
#include "watch_folders/watcher.hpp"

namespace tarnwick::watch_folders {

namespace {

// A watched folder may hold years of a scanner's exports; the walk of a drop stops far earlier.
constexpr int folder_depth = 32;
constexpr std::size_t folder_files = 1'000'000;
// A look at a polled folder reads at most this many files: its cost stays bounded however the share grows.
constexpr std::size_t polled_files = 200'000;

}  // namespace

WatchFolders::Watcher::Monitor::~Monitor() {
  if (!monitor) return;
  g_signal_handler_disconnect(monitor.get(), handler);
  g_file_monitor_cancel(monitor.get());
}

bool WatchFolders::Watcher::polled(const Folder& folder) const { return folder.kind != FolderKind::local; }

// One timer for every polled folder, set again after each round of looks: a round that takes long (a slow
// share) never makes the next start before the interval has passed.
void WatchFolders::Watcher::start_polling() {
  if (poll_) return;
  poll_ = loop_.every(timings_.poll, [this] {
    // Let go first: the round may set the next one.
    poll_.reset();
    poll_folders();
    return false;
  });
}

// Looks at every polled folder again by listing and stat alone: files not seen before are followed, files
// followed are looked at again (on a network folder, that look may find them complete), and files gone
// are forgotten.
void WatchFolders::Watcher::poll_folders() {
  bool any = false;
  for (auto& folder : folders_) {
    if (!active(*folder) || !polled(*folder) || folder->root.empty()) continue;
    any = true;
    std::unordered_set<std::string> seen;
    scan_below(*folder, folder->saved.path, "", &seen);
    forget_found(folder->saved.id, &seen);
  }
  if (any) start_polling();
}

void WatchFolders::Watcher::scan_below(Folder& folder, const std::string& path, const std::string& relative,
                                       std::unordered_set<std::string>* seen) {
  // Hidden and temporary names are left out by every walk: a file being written under a name of its own
  // becomes the real file by a rename, which is then found under its final name.
  file_grants::WalkHooks hooks;
  hooks.listing = [&](const std::string& listed, const std::string& walked) {
    add_monitor(folder, listed, below(relative, walked));
  };
  const std::size_t limit = polled(folder) ? polled_files : folder_files;
  const file_grants::WalkResult walked =
      file_grants::walk_folder(path, folder.root, {.max_depth = folder_depth, .max_files = limit}, hooks);
  if (walked.too_many) {
    g_log("tarnwick-watch", G_LOG_LEVEL_WARNING, "a watched folder holds more than %zu files: only new ones are taken",
          limit);
  }
  take_walked(folder, walked.files, relative, seen);
}

void WatchFolders::Watcher::add_monitor(Folder& folder, const std::string& path, const std::string& relative) {
  if (polled(folder) || folder.monitors.contains(path)) return;
  // GIO would say yes and retry for ever: the kernel's own answer decides.
  if (!(timings_.kernel_watches ? timings_.kernel_watches(path) : kernel_watches(path))) {
    g_log("tarnwick-watch", G_LOG_LEVEL_WARNING,
          "no inotify watches left (fs.inotify.max_user_watches): a watched folder is looked at on a timer");
    folder.kind = FolderKind::unwatched;
    folder.monitors.clear();
    return;
  }
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GError* raw_error = nullptr;
  // Moves reported as such: a file renamed from "scan.part" to "scan.dcm" arrives under its new name.
  GObjectPtr<GFileMonitor> monitor(
      g_file_monitor_directory(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!monitor) {
    g_log("tarnwick-watch", G_LOG_LEVEL_WARNING, "a folder cannot be watched for changes: %s",
          error ? error->message : "no reason given");
    return;
  }
  auto watched = std::make_unique<Monitor>();
  watched->watcher = this;
  watched->folder_id = folder.saved.id;
  watched->path = path;
  watched->relative = relative;
  watched->handler = g_signal_connect(monitor.get(), "changed", G_CALLBACK(on_changed), watched.get());
  watched->monitor = std::move(monitor);
  folder.monitors.emplace(path, std::move(watched));
}

// A folder inside a watched one went away (or was renamed): its monitors and the files followed in it go.
void WatchFolders::Watcher::drop_below(Folder& folder, const std::string& path) {
  std::erase_if(folder.monitors, [&path](const auto& entry) { return is_below(entry.first, path); });
  std::erase_if(found_, [&path](const auto& entry) { return is_below(entry.first, path); });
  settling_.forget(path);
  settling_.forget_below(path);
  network_settling_.forget(path);
  network_settling_.forget_below(path);
}

void WatchFolders::Watcher::on_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event,
                                       gpointer data) {
  auto* monitor = static_cast<Monitor*>(data);
  monitor->watcher->changed(*monitor, file, other, event);
}

void WatchFolders::Watcher::changed(Monitor& monitor, GFile* file, GFile* other, GFileMonitorEvent event) {
  Folder* folder = owned_folder(monitor.folder_id);
  if (!folder || !active(*folder) || !file) return;
  GCharPtr raw_path(g_file_get_path(file));
  if (!raw_path) return;
  const std::string path = raw_path.get();
  // Copied: dropping the folder's monitors below may end `monitor` itself.
  const std::string folder_path = monitor.path;
  const std::string relative = monitor.relative;
  const bool itself = path == folder_path;
  switch (event) {
    case G_FILE_MONITOR_EVENT_CREATED:
    case G_FILE_MONITOR_EVENT_CHANGED:
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
      if (itself) {
        // Read permission taken away from the watched folder shows at the next check.
        if (monitor.relative.empty()) check_folders();
        return;
      }
      arrived(*folder, path, joined(relative, base_name(path)));
      return;
    case G_FILE_MONITOR_EVENT_RENAMED: {
      if (itself && relative.empty()) {
        check_folders();
        return;
      }
      forget(path);
      drop_below(*folder, path);
      GCharPtr renamed(other ? g_file_get_path(other) : nullptr);
      if (renamed) arrived(*folder, renamed.get(), joined(relative, base_name(renamed.get())));
      return;
    }
    case G_FILE_MONITOR_EVENT_DELETED:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
    case G_FILE_MONITOR_EVENT_MOVED:
    case G_FILE_MONITOR_EVENT_PRE_UNMOUNT:
    case G_FILE_MONITOR_EVENT_UNMOUNTED:
      if (itself && relative.empty()) {
        // Gone, or only said to be: a folder moved away and back, or the desktop's monitor losing its watch
        // on it, ends with the folder there and its monitors deaf. It is read again whole at the next check.
        folder->read_again = true;
        check_folders();
        return;
      }
      forget(path);
      drop_below(*folder, path);
      return;
  }
}

// Something appeared (or changed) at `path` inside an active folder: a file to follow, or a folder to watch
// and read.
void WatchFolders::Watcher::arrived(Folder& folder, const std::string& path, const std::string& relative) {
  const std::string name = base_name(path);
  struct stat st{};
  file_grants::pass_gate(file_grants::Access::walk, path);
  if (::lstat(path.c_str(), &st) != 0) {
    forget(path);
    return;
  }
  // The rule of a dropped folder: a link is followed only when it leads inside the watched folder.
  if (S_ISLNK(st.st_mode) && !file_grants::link_stays_inside(path, folder.root)) return;
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (!file_grants::walk_leaves_out(name, true) && !folder.monitors.contains(path))
      scan_below(folder, path, relative);
    return;
  }
  if (!S_ISREG(st.st_mode) || file_grants::walk_leaves_out(name, false)) return;
  follow(folder, path, relative, stamp_of(st));
}

}  // namespace tarnwick::watch_folders
