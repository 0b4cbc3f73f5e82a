// Following each file found until it is complete: a local folder's files are looked at again on a tick a few
// times per quiet time, a network folder's by its polls; the rule itself is FileSettling's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file_grants/access.hpp"
#include "watch_folders/watcher.hpp"

namespace tarnwick::watch_folders {

using file_grants::FileStamp;

namespace {

bool opens_for_reading(const std::string& path) {
  file_grants::pass_gate(file_grants::Access::read, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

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

void WatchFolders::Watcher::forget_found(const std::string& folder_id, const std::unordered_set<std::string>* seen) {
  for (auto it = found_.begin(); it != found_.end();) {
    if (it->second.folder_id == folder_id && !(seen && seen->contains(it->first))) {
      settling_.forget(it->first);
      network_settling_.forget(it->first);
      it = found_.erase(it);
    } else {
      ++it;
    }
  }
}

void WatchFolders::Watcher::start_ticking() {
  if (tick_) return;
  // A few looks per quiet time: a file is offered soon after it became complete.
  const auto every = std::clamp<std::int64_t>(timings_.quiet.count() / 6, 10, 500);
  tick_ = loop_.every(std::chrono::milliseconds(every), [this] {
    look_again();
    return true;
  });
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
  if (settling_.empty()) tick_.reset();
}

}  // namespace tarnwick::watch_folders
