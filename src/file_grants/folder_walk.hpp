// What one drop from outside holds: the dropped files and, for dropped folders, every file inside them,
// depth first in the order the system lists each folder. Plain POSIX; runs on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::file_grants {

// Identity and state of a file when it was chosen; an upload later checks the file still matches.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct WalkedFile {
  std::string path;           // as reached: a link keeps its own path and is opened through it
  std::string name;           // the entry's name (a link's own name)
  std::string relative_path;  // inside a dropped folder ("visit/xrays/a.stl"), empty for a dropped file
  FileStamp stamp;
};

struct WalkLimits {
  int max_depth = 32;             // folders below a dropped folder; deeper ones are not read
  std::size_t max_files = 10000;  // more than this and the drop is refused whole
};

struct WalkResult {
  std::vector<WalkedFile> files;
  bool too_many = false;  // the limit was passed: `files` is empty
  bool cancelled = false;
};

// Regular files are taken; a link to a file is taken as that file; a folder (or a link to one) is read
// only the first time it is met, and a file reached twice (through a link) is taken once, so a link back
// up the tree cannot repeat anything. Entries that cannot be read are skipped. `steps`, when given, counts
// the entries looked at as the walk goes, for a watcher to tell a slow walk from a stalled one.
WalkResult walk_dropped(const std::vector<std::string>& paths, const WalkLimits& limits = {},
                        const std::atomic<bool>* cancel = nullptr, std::atomic<std::uint64_t>* steps = nullptr);

}  // namespace tarnwick::file_grants
