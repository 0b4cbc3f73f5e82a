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

namespace {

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

WatchFolders::Watcher::Watcher(std::shared_ptr<upload_queue::UploadQueue> queue,
                               std::shared_ptr<file_grants::GrantTable> grants, Timings timings)
    : queue_(std::move(queue)),
      grants_(std::move(grants)),
      timings_(timings),
      settling_(timings.quiet),
      network_settling_(timings.poll - timings.poll / 10),
      listed_({{"folders", Json::array()}}),
      loop_({[this] { ending(); }, [this] { ended(); }}) {
  post([this] { load_folders(); });
}

WatchFolders::Watcher::~Watcher() { stop(); }

bool WatchFolders::Watcher::post(std::function<void()> job) { return loop_.post(std::move(job)); }

void WatchFolders::Watcher::stop() { loop_.stop(); }

void WatchFolders::Watcher::ending() {
  folders_.clear();
  owner_.reset();
}

void WatchFolders::Watcher::ended() {
  folders_.clear();
  tick_.reset();
  check_.reset();
  poll_.reset();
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
  check_.reset();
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
  check_ = loop_.every(timings_.folder_check, [this] {
    check_folders();
    return true;
  });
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

void WatchFolders::Watcher::deactivate(Folder& folder) {
  folder.monitors.clear();
  folder.root.clear();
  folder.identity.reset();
  folder.settled.clear();
  forget_found(folder.saved.id);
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

}  // namespace tarnwick::watch_folders
