#include "watch_folders/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "file_grants/access.hpp"
#include "file_grants/file_types.hpp"
#include "lib/random_key.hpp"
#include "upload_queue/upload_queue.hpp"

namespace tarnwick::watch_folders {

using bridge::Json;
using file_grants::FileStamp;

namespace {

// A watched folder may hold years of a scanner's exports; the walk of a drop stops far earlier.
constexpr int folder_depth = 32;
constexpr std::size_t folder_files = 1'000'000;
// Files offered in one event at most: a first walk of a full folder hands them over in a few events.
constexpr std::size_t files_per_event = 500;
// A look at a polled folder reads at most this many files: its cost stays bounded however the share grows.
constexpr std::size_t polled_files = 200'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return folder + "/" + name;
}

// A walk's relative paths start with the walked folder's own name; below the watched folder, that folder
// stands at `relative`.
std::string below(const std::string& relative, const std::string& walked) {
  const auto slash = walked.find('/');
  return joined(relative, slash == std::string::npos ? std::string() : walked.substr(slash + 1));
}

bool is_below(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool opens_for_reading(const std::string& path) {
  file_grants::pass_gate(file_grants::Access::read, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Json folder_json(const std::string& id, const std::string& name, const std::string& status,
                 std::optional<std::int64_t> poll_seconds) {
  Json folder = {{"id", id}, {"name", name}, {"status", status}};
  if (poll_seconds) folder["pollSeconds"] = *poll_seconds;
  return folder;
}

struct Count {
  std::size_t files = 0;
  bool more = false;
};

// The files a folder holds, by the watch rules (hidden and temporary names left out), without following
// links and without leaving the folder's file system: a count for a question, stopped past `limit`.
Count count_files(const std::string& root, std::size_t limit) {
  Count count;
  struct stat top{};
  if (::stat(root.c_str(), &top) != 0) return count;
  std::vector<std::string> folders{root};
  while (!folders.empty() && !count.more) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    file_grants::pass_gate(file_grants::Access::walk, folder);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != top.st_dev || file_grants::walk_leaves_out(name, true)) continue;
        std::string below = folder;
        below.append("/").append(name);
        folders.push_back(std::move(below));
      } else if (S_ISREG(st.st_mode) && !file_grants::walk_leaves_out(name, false) && ++count.files > limit) {
        count.more = true;
        break;
      }
    }
    ::closedir(dir);
  }
  return count;
}

bool is_broad(const std::string& resolved) {
  if (resolved == "/") return true;
  const auto home = file_grants::resolved_path(g_get_home_dir());
  return home && *home == resolved;
}

}  // namespace

std::string not_a_readable_folder_text(const std::string& path) {
  return "Cannot watch \"" + path + "\": it is not a folder that can be read.";
}

bool is_readable_folder(const std::string& path) {
  file_grants::pass_gate(file_grants::Access::walk, path);
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

// One folder watched for changes. Owned by its Folder; the monitor's signal carries a pointer to it, so
// the handler is disconnected before it goes.
struct WatchFolders::Watcher::Monitor {
  Watcher* watcher = nullptr;
  std::string folder_id;
  std::string path;      // as reached
  std::string relative;  // below the watched folder; empty for the watched folder itself
  GObjectPtr<GFileMonitor> monitor;
  gulong handler = 0;

  ~Monitor() {
    if (!monitor) return;
    g_signal_handler_disconnect(monitor.get(), handler);
    g_file_monitor_cancel(monitor.get());
  }
};

struct WatchFolders::Watcher::Folder {
  upload_queue::WatchedFolder saved;
  std::string status = paused;
  std::string root;  // the folder's resolved path while it is watched: links in it must stay inside
  std::optional<Identity> identity;
  std::map<std::string, std::unique_ptr<Monitor>> monitors;  // by path, as reached
  // The folder's own monitor told of the folder itself going or coming while it is there: the monitors may
  // have lost track of it, so the next check reads it again whole.
  bool read_again = false;
  FolderKind kind = FolderKind::local;  // decided at each whole read
  // Polled folders: ledger keys of files known to be decided, so that a look costs no look-ups for them.
  std::unordered_set<std::string> settled;
  // Added with "only files added from now on": its first walk records what is there as already there.
  bool baseline = false;
};

WatchFolders::Watcher::Watcher(std::shared_ptr<upload_queue::UploadQueue> queue,
                               std::shared_ptr<file_grants::GrantTable> grants, Timings timings)
    : queue_(std::move(queue)),
      grants_(std::move(grants)),
      timings_(timings),
      settling_(timings.quiet),
      network_settling_(timings.poll - timings.poll / 10),
      listed_({{"folders", Json::array()}}),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] { run(); });
  post([this] { load_folders(); });
}

WatchFolders::Watcher::~Watcher() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool WatchFolders::Watcher::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  // An idle source rather than g_main_context_invoke, which would run the job at once when called on the
  // watcher's own thread, inside whatever posted it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
  return true;
}

void WatchFolders::Watcher::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  if (thread_.joinable()) thread_.join();
}

void WatchFolders::Watcher::run() {
  // File monitors deliver their changes to the context that was the thread's default when they were made.
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  // What was posted before the end still runs, so that every command is answered; with nobody signed in
  // and no folders left by then, it finds nothing to watch. The monitors are cancelled here, on the thread
  // they belong to.
  folders_.clear();
  owner_.reset();
  while (g_main_context_iteration(context_, FALSE)) {
  }
  folders_.clear();
  for (GSource* source : {tick_, check_, poll_}) {
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }
  tick_ = check_ = poll_ = nullptr;
  g_main_context_pop_thread_default(context_);
}

void WatchFolders::Watcher::set_sink(bridge::EventSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

Json WatchFolders::Watcher::listed() const {
  std::lock_guard lock(mutex_);
  return listed_;
}

bool WatchFolders::Watcher::someone_signed_in() const {
  std::lock_guard lock(mutex_);
  return signed_in_;
}

void WatchFolders::Watcher::emit(Json detail) {
  bridge::EventSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink("watch", std::move(detail));
}

void WatchFolders::Watcher::publish() {
  Json folders = Json::array();
  if (owner_) {
    for (const auto& folder : folders_) {
      if (folder->saved.owner != *owner_) continue;
      std::optional<std::int64_t> poll_seconds;
      if (folder->status == watching && polled(*folder)) {
        poll_seconds = std::max<std::int64_t>(1, (timings_.poll.count() + 500) / 1000);
      }
      folders.push_back(folder_json(folder->saved.id, folder->saved.name, folder->status, poll_seconds));
    }
  }
  Json listed = {{"folders", folders}};
  {
    std::lock_guard lock(mutex_);
    signed_in_ = owner_.has_value();
    if (listed == listed_) return;
    listed_ = listed;
  }
  emit(std::move(listed));
}

void WatchFolders::Watcher::load_folders() {
  for (auto& saved : queue_->watched_folders()) {
    auto folder = std::make_unique<Folder>();
    folder->saved = std::move(saved);
    folders_.push_back(std::move(folder));
  }
}

WatchFolders::Watcher::Folder* WatchFolders::Watcher::owned_folder(const std::string& id) {
  if (!owner_) return nullptr;
  for (auto& folder : folders_) {
    if (folder->saved.id == id && folder->saved.owner == *owner_) return folder.get();
  }
  return nullptr;
}

bool WatchFolders::Watcher::active(const Folder& folder) const {
  return owner_ && folder.saved.owner == *owner_ && folder.status == watching;
}

void WatchFolders::Watcher::set_owner(std::optional<std::string> owner) {
  if (owner == owner_) return;
  for (auto& folder : folders_) {
    deactivate(*folder);
    folder->status = paused;
  }
  settling_.clear();
  network_settling_.clear();
  found_.clear();
  offered_.clear();
  asked_.clear();
  owner_ = std::move(owner);
  const std::uint64_t session = ++session_;
  if (check_) {
    g_source_destroy(check_);
    g_source_unref(check_);
    check_ = nullptr;
  }
  if (!owner_) {
    publish();
    return;
  }
  // The statuses first, so that the page's next look at the list is right; the walks after, each a job
  // of its own, so that a command that comes meanwhile is not held up by a large folder.
  for (auto& folder : folders_) {
    if (folder->saved.owner == *owner_) folder->status = is_readable_folder(folder->saved.path) ? watching : missing;
  }
  publish();
  for (auto& folder : folders_) {
    if (folder->saved.owner != *owner_ || folder->status != watching) continue;
    post([this, session, id = folder->saved.id] {
      Folder* found = owned_folder(id);
      if (session == session_ && found) scan_folder(*found);
    });
  }
  check_ = g_timeout_source_new(static_cast<guint>(timings_.folder_check.count()));
  g_source_set_callback(
      check_,
      [](gpointer data) -> gboolean {
        static_cast<Watcher*>(data)->check_folders();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(check_, context_);
}

std::expected<std::variant<WatchFolders::Watcher::Added, WatchFolders::Watcher::Question>,
              WatchFolders::Watcher::Refused>
WatchFolders::Watcher::add_folder(const std::string& given, std::optional<bool> take_existing) {
  if (!owner_) return std::unexpected(Refused{Refusal::nobody_signed_in, {}});
  std::string path = std::filesystem::path(given).lexically_normal().string();
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (path.empty() || path.front() != '/' || !is_readable_folder(path)) {
    return std::unexpected(Refused{Refusal::unreadable, {}});
  }
  // The same folder reached another way (through a link, say) is the same folder.
  const auto resolved = file_grants::resolved_path(path);
  for (const auto& folder : folders_) {
    if (folder->saved.owner != *owner_) continue;
    if (folder->saved.path == path || (resolved && file_grants::resolved_path(folder->saved.path) == resolved)) {
      return Added{folder->saved.id, folder->saved.name, true};
    }
  }
  const std::string name = path == "/" ? path : base_name(path);
  Count left_alone;
  if (!take_existing || !*take_existing) {
    const Count count = count_files(resolved.value_or(path), existing_files_limit);
    if (!take_existing && count.files > 0) {
      std::string token = random_key();
      asked_[token] = path;
      return Question{std::move(token), name, count.files, count.more, is_broad(resolved.value_or(path))};
    }
    if (take_existing) left_alone = count;
    take_existing = count.files == 0 ? true : *take_existing;  // nothing there to tell apart
  }
  auto folder = std::make_unique<Folder>();
  folder->saved = {random_key(), *owner_, path, name, now_ms()};
  folder->baseline = !*take_existing;
  if (auto kept = queue_->add_watched_folder(folder->saved); !kept) {
    return std::unexpected(Refused{Refusal::not_kept, kept.error()});
  }
  Folder& added = *folders_.emplace_back(std::move(folder));
  scan_folder(added);
  publish();
  return Added{added.saved.id, added.saved.name, false, left_alone.files, left_alone.more};
}

std::expected<WatchFolders::Watcher::Added, WatchFolders::Watcher::Refused> WatchFolders::Watcher::confirm(
    const std::string& token, bool take_existing) {
  const auto it = asked_.find(token);
  if (it == asked_.end()) return std::unexpected(Refused{Refusal::unknown_token, {}});
  const std::string path = it->second;
  asked_.erase(it);
  auto added = add_folder(path, take_existing);
  if (!added) return std::unexpected(added.error());
  return std::get<Added>(*added);
}

void WatchFolders::Watcher::remove_folder(const std::string& id) {
  Folder* folder = owned_folder(id);
  if (!folder) return;
  deactivate(*folder);
  queue_->remove_watched_folder(id);
  std::erase_if(folders_, [folder](const auto& f) { return f.get() == folder; });
  publish();
}

void WatchFolders::Watcher::ignore(const std::vector<std::string>& keys) {
  if (!owner_) return;
  std::vector<upload_queue::LedgerRow> rows;
  std::vector<std::string> grants;
  for (const auto& key : keys) {
    const auto it = offered_.find(key);
    if (it == offered_.end() || it->second.grant.empty()) continue;
    rows.push_back({it->second.stamp, it->second.path, *owner_, upload_queue::ledger_ignored, now_ms()});
    // The page will not send it: its grant is of no more use.
    grants.push_back(std::exchange(it->second.grant, {}));
  }
  if (rows.empty()) return;
  queue_->add_to_ledger(std::move(rows));
  grants_->release(grants);
}

// Reads the whole folder again: what came while the app was closed, the user away, or the folder gone.
void WatchFolders::Watcher::scan_folder(Folder& folder) {
  deactivate(folder);
  const auto root = file_grants::resolved_path(folder.saved.path);
  if (!root || !is_readable_folder(folder.saved.path)) {
    folder.status = missing;
    return;
  }
  folder.status = watching;
  folder.root = *root;
  folder.identity = identity_of(*root);
  folder.kind = timings_.seems_network && timings_.seems_network(*root) ? FolderKind::network : kind_of_folder(*root);
  folder.settled.clear();
  scan_below(folder, folder.saved.path, "");
  // What was there when it was added with "only new files" is in the ledger now.
  folder.baseline = false;
  if (polled(folder)) start_polling();
}

bool WatchFolders::Watcher::polled(const Folder& folder) const { return folder.kind != FolderKind::local; }

// One timer for every polled folder, set again after each round of looks: a round that takes long (a slow
// share) never makes the next start before the interval has passed.
void WatchFolders::Watcher::start_polling() {
  if (poll_) return;
  poll_ = g_timeout_source_new(static_cast<guint>(timings_.poll.count()));
  g_source_set_callback(
      poll_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Watcher*>(data);
        g_source_unref(std::exchange(self->poll_, nullptr));
        self->poll_folders();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(poll_, context_);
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
    for (auto it = found_.begin(); it != found_.end();) {
      if (it->second.folder_id == folder->saved.id && !seen.contains(it->first)) {
        settling_.forget(it->first);
        network_settling_.forget(it->first);
        it = found_.erase(it);
      } else {
        ++it;
      }
    }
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
  // Files the ledger holds are never followed: a walk of a folder of old files costs a look-up each, and a
  // polled folder's looks after the first cost none, its ledgered files being remembered.
  const bool network = folder.kind == FolderKind::network;
  std::vector<const file_grants::WalkedFile*> fresh;
  std::vector<FileStamp> stamps;
  for (const auto& file : walked.files) {
    if (seen) seen->insert(file.path);
    // A network folder's followed files are looked at by the polls themselves; a local one's by the tick.
    if (!network && settling_.follows(file.path)) continue;
    const std::string key = upload_queue::ledger_key(file.stamp);
    if (offered_.contains(key) || folder.settled.contains(key)) continue;
    fresh.push_back(&file);
    stamps.push_back(file.stamp);
  }
  const std::vector<bool> ledgered = queue_->in_ledger(stamps);
  std::vector<upload_queue::LedgerRow> baseline;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (ledgered[i] || folder.baseline) {
      if (polled(folder)) folder.settled.insert(upload_queue::ledger_key(fresh[i]->stamp));
      if (!ledgered[i]) {
        baseline.push_back({fresh[i]->stamp, fresh[i]->path, folder.saved.owner, upload_queue::ledger_baseline,
                            folder.saved.added_at});
      }
      continue;
    }
    follow(folder, fresh[i]->path, below(relative, fresh[i]->relative_path), fresh[i]->stamp);
  }
  // One not written now is held and written later, and counts as in the ledger meanwhile.
  if (!baseline.empty()) {
    if (auto kept = queue_->add_to_ledger(std::move(baseline)); !kept) {
      g_log("tarnwick-watch", G_LOG_LEVEL_WARNING, "%s", kept.error().c_str());
    }
  }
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

void WatchFolders::Watcher::deactivate(Folder& folder) {
  folder.monitors.clear();
  folder.root.clear();
  folder.identity.reset();
  folder.settled.clear();
  for (auto it = found_.begin(); it != found_.end();) {
    if (it->second.folder_id == folder.saved.id) {
      settling_.forget(it->first);
      network_settling_.forget(it->first);
      it = found_.erase(it);
    } else {
      ++it;
    }
  }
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

void WatchFolders::Watcher::check_folders() {
  if (!owner_) return;
  std::vector<Folder*> back;
  for (auto& folder : folders_) {
    if (folder->saved.owner != *owner_) continue;
    const bool there = is_readable_folder(folder->saved.path);
    if (folder->status == watching && !there) {
      deactivate(*folder);
      folder->status = missing;
    } else if (folder->status == watching) {
      // Its first walk is on its way.
      if (folder->root.empty()) continue;
      if (std::exchange(folder->read_again, false)) {
        back.push_back(folder.get());
        continue;
      }
      // The same path may now name another folder (a share mounted again, a folder made anew): read it
      // as a new one.
      const auto root = file_grants::resolved_path(folder->saved.path);
      if (!root || *root != folder->root || identity_of(*root) != folder->identity) back.push_back(folder.get());
    } else if (there) {
      back.push_back(folder.get());
    }
  }
  for (Folder* folder : back) scan_folder(*folder);
  publish();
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

void WatchFolders::Watcher::follow(const Folder& folder, const std::string& path, const std::string& relative,
                                   const FileStamp& stamp) {
  found_[path] = {folder.saved.id, relative, base_name(path)};
  const bool network = folder.kind == FolderKind::network;
  if ((network ? network_settling_ : settling_).look(path, stamp, [&path] { return opens_for_reading(path); })) {
    offer({{path, stamp}});
  } else if (!network) {
    start_ticking();
  }
}

void WatchFolders::Watcher::forget(const std::string& path) {
  found_.erase(path);
  settling_.forget(path);
  network_settling_.forget(path);
}

void WatchFolders::Watcher::start_ticking() {
  if (tick_) return;
  // A few looks per quiet time: a file is offered soon after it became complete.
  const auto every = std::clamp<std::int64_t>(timings_.quiet.count() / 6, 10, 500);
  tick_ = g_timeout_source_new(static_cast<guint>(every));
  g_source_set_callback(
      tick_,
      [](gpointer data) -> gboolean {
        static_cast<Watcher*>(data)->look_again();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(tick_, context_);
}

// The files whose quiet time has passed are looked at again: complete ones are offered, changed ones wait.
void WatchFolders::Watcher::look_again() {
  std::vector<Complete> complete;
  for (const std::string& path : settling_.due()) {
    struct stat st{};
    file_grants::pass_gate(file_grants::Access::walk, path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      forget(path);
      continue;
    }
    const FileStamp stamp = stamp_of(st);
    if (settling_.look(path, stamp, [&path] { return opens_for_reading(path); })) complete.push_back({path, stamp});
  }
  if (!complete.empty()) offer(std::move(complete));
  if (settling_.empty() && tick_) {
    g_source_destroy(tick_);
    g_source_unref(tick_);
    tick_ = nullptr;
  }
}

void WatchFolders::Watcher::offer(std::vector<Complete> complete) {
  // One file reached by two paths (a link kept inside the folder) is offered once.
  std::vector<Complete> fresh;
  std::vector<FileStamp> stamps;
  std::unordered_map<std::string, bool> keys;
  for (auto& file : complete) {
    const std::string key = upload_queue::ledger_key(file.stamp);
    if (offered_.contains(key) || !keys.emplace(key, true).second || !found_.contains(file.path)) continue;
    stamps.push_back(file.stamp);
    fresh.push_back(std::move(file));
  }
  const std::vector<bool> ledgered = queue_->in_ledger(stamps);
  Json files = Json::array();
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const auto found = found_.find(fresh[i].path);
    const Found where = found->second;
    found_.erase(found);
    if (ledgered[i]) continue;
    const Folder* folder = owned_folder(where.folder_id);
    if (!folder || !active(*folder)) continue;
    const FileStamp& stamp = fresh[i].stamp;
    const std::string key = upload_queue::ledger_key(stamp);
    const std::string grant = grants_->add(fresh[i].path, stamp);
    offered_[key] = {fresh[i].path, stamp, grant};
    // Typed only now, complete: a file still being written could not be told by its content.
    file_grants::WalkedFile file{fresh[i].path, where.name, where.relative_path, stamp, {}, false};
    const file_grants::FileType kind = file_grants::file_type(file.path, file.name);
    file.type = kind.type;
    file.index = kind.index;
    files.push_back({{"key", key},
                     {"folder", folder->saved.id},
                     {"folderName", folder->saved.name},
                     {"relativePath", where.relative_path},
                     {"file", file_grants::host_file_json(file, grant)}});
    if (files.size() == files_per_event) emit({{"files", std::exchange(files, Json::array())}});
  }
  if (!files.empty()) emit({{"files", std::move(files)}});
}

}  // namespace tarnwick::watch_folders
