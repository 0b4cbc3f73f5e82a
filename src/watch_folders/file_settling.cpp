#include "watch_folders/file_settling.hpp"

#include <utility>

namespace tarnwick::watch_folders {

namespace {

bool same(const file_grants::FileStamp& a, const file_grants::FileStamp& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.device == b.device && a.inode == b.inode;
}

}  // namespace

FileSettling::FileSettling(std::chrono::milliseconds quiet, Clock clock)
    : quiet_(quiet), clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

bool FileSettling::look(const std::string& path, const file_grants::FileStamp& stamp,
                        const std::function<bool()>& readable) {
  const auto now = clock_();
  const auto [it, first] = files_.try_emplace(path, Followed{stamp, now, now + quiet_});
  if (first) return false;
  Followed& file = it->second;
  if (!same(file.stamp, stamp)) {
    file = {stamp, now, now + quiet_};
    return false;
  }
  if (now - file.since < quiet_) {
    file.next_look = file.since + quiet_;
    return false;
  }
  if (!readable()) {
    file.next_look = now + quiet_;
    return false;
  }
  files_.erase(it);
  return true;
}

std::vector<std::string> FileSettling::due() const {
  const auto now = clock_();
  std::vector<std::string> paths;
  for (const auto& [path, file] : files_) {
    if (file.next_look <= now) paths.push_back(path);
  }
  return paths;
}

void FileSettling::forget(const std::string& path) { files_.erase(path); }

void FileSettling::forget_below(const std::string& folder) {
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);) {
    it = files_.erase(it);
  }
}

}  // namespace tarnwick::watch_folders
