// What the parts of the watcher share: names below a watched folder, the stamp and identity of a file as
// stat gives them, and the time the ledger's rows carry. Private to the module.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "file_grants/folder_walk.hpp"

namespace tarnwick::watch_folders {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return folder + "/" + name;
}

// A walk's relative paths start with the walked folder's own name; below the watched folder, that folder
// stands at `relative`.
inline std::string below(const std::string& relative, const std::string& walked) {
  const auto slash = walked.find('/');
  return joined(relative, slash == std::string::npos ? std::string() : walked.substr(slash + 1));
}

inline bool is_below(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

inline file_grants::FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A folder's device and inode: the same path naming another folder (a share mounted again) tells by them.
using Identity = std::pair<std::uint64_t, std::uint64_t>;

inline std::optional<Identity> identity_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace tarnwick::watch_folders
