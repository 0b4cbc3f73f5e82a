// When a file found in a watched folder is complete: its size and modification time (and its identity, so a
// file replaced by another counts as changed) have stayed the same for the quiet time, and it can be opened
// for reading. A scanner writing a file over several seconds changes its size or time with each write, so a
// file still being written never counts as complete, however the looks at it fall.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_grants/folder_walk.hpp"

namespace tarnwick::watch_folders {

class FileSettling {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FileSettling(std::chrono::milliseconds quiet, Clock clock = {});

  // What a look at the file found now. Answers true when the file is complete: the same stamp was seen at
  // least the quiet time ago and since, and `readable` (asked only then) says it opens. A complete file is
  // no longer followed. A file that does not open is looked at again a quiet time later, its time kept.
  bool look(const std::string& path, const file_grants::FileStamp& stamp, const std::function<bool()>& readable);

  // The files followed whose next look is due now: the quiet time has passed since they last changed.
  std::vector<std::string> due() const;

  bool follows(const std::string& path) const { return files_.contains(path); }
  // Stops following the file (it went away), or every file below `folder`.
  void forget(const std::string& path);
  void forget_below(const std::string& folder);
  void clear() { files_.clear(); }
  bool empty() const { return files_.empty(); }

 private:
  struct Followed {
    file_grants::FileStamp stamp;
    std::chrono::steady_clock::time_point since;      // when this stamp was first seen
    std::chrono::steady_clock::time_point next_look;  // when a look could find it complete
  };

  std::chrono::milliseconds quiet_;
  Clock clock_;
  std::map<std::string, Followed> files_;
};

}  // namespace tarnwick::watch_folders
