// What one drop from outside holds: the dropped files and, for dropped folders, every file inside them,
// depth first in the order the system lists each folder. Plain POSIX; runs on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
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
  // Left empty by the walk; `type_files` (file_types.hpp) sets them, reading the files it must.
  std::string type;
  bool index = false;
};

struct WalkLimits {
  int max_depth = 32;             // folders below a dropped folder; deeper ones are not read
  std::size_t max_files = 10000;  // more than this and the drop is refused whole
};

// What a reader of folders of its own (a watched folder) adds to the walk.
struct WalkHooks {
  // Entries below the walked folder that this answers true for are left out, a folder with all it holds,
  // beside those every walk leaves out (`walk_leaves_out`, file_types.hpp). Judged by the entry's own name,
  // after the link rule, with `folder` saying what the entry is (what a link leads to).
  std::function<bool(const std::string& name, bool folder)> leave_out;
  // Called right before a folder is listed (the walked folder itself included), with its path as reached
  // and its relative path, which starts with the walked folder's name as its files' do ("visit/xrays"): a
  // watcher starts watching the folder there, so nothing made in it while it is listed is missed.
  std::function<void(const std::string& path, const std::string& relative_path)> listing;
};

struct WalkResult {
  std::vector<WalkedFile> files;
  bool too_many = false;  // the limit was passed: `files` is empty
};

// Regular files are taken, apart from the names every walk leaves out (`walk_leaves_out`: hidden and
// temporary names) below what was dropped; a link to a file is taken as that file; a folder (or a link to one) is read
// only the first time it is met, and a file reached twice (through a link) is taken once, so a link back
// up the tree cannot repeat anything. Entries that cannot be read are skipped. A dropped path is taken
// whatever it is (a link the user dropped is their choice); inside a dropped folder, a link is followed
// only when it stays inside that folder (`link_stays_inside`), and is otherwise skipped like an unreadable
// entry.
// `steps`, when given, counts the entries looked at as the walk goes, for a watcher to tell a slow walk from
// a stalled one.
WalkResult walk_dropped(const std::vector<std::string>& paths, const WalkLimits& limits = {},
                        std::atomic<std::uint64_t>* steps = nullptr);

// One folder read as a dropped folder is, for callers that read folders of their own (a watched folder, or
// a folder that appeared inside one): links below it are followed only when they stay inside `root`, the
// resolved path of the folder the walk must not leave (the folder's own when empty). A folder that does
// not itself lie inside `root` gives nothing.
WalkResult walk_folder(const std::string& folder, const std::string& root = {}, const WalkLimits& limits = {},
                       std::atomic<std::uint64_t>* steps = nullptr);
WalkResult walk_folder(const std::string& folder, const std::string& root, const WalkLimits& limits,
                       const WalkHooks& hooks);

// `path` with every link followed and no "." or ".." left (realpath); nullopt when it cannot be resolved
// (it does not exist, a link leads nowhere or in a circle, a folder on the way cannot be searched).
std::optional<std::string> resolved_path(const std::string& path);

// The rule for a link met inside a folder being read: follow it only when its target, fully resolved (a
// chain of links followed to its end, ".." applied), is `root` itself or lies below it. `root` is the
// folder's own resolved path (`resolved_path`), so a folder reached through a link is judged where it
// really is. A link that cannot be resolved does not stay inside. Any path may be asked about, not only
// a link.
bool link_stays_inside(const std::string& link, const std::string& root);

}  // namespace tarnwick::file_grants
