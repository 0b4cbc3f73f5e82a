// Whether the desktop's file monitor can be trusted with a folder. GIO does not say when it cannot: on NFS
// and SMB it quietly falls back to inotify, which only hears of changes made by this machine, and once the
// kernel's limit of inotify watches is reached it keeps retrying while still reporting success. So the
// watcher decides for itself: a folder on a network (or user-space) file system, or one the kernel refuses
// to watch, is looked at on a timer instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::watch_folders {

enum class FolderKind {
  local,      // change events can be trusted
  network,    // NFS, SMB/CIFS, FUSE (gvfs, sshfs) and the like: writes of other machines send no events
  unwatched,  // the kernel will not watch it (no inotify watches left)
};

// Whether a file system type, as statfs's f_type gives it, is one whose changes may come from elsewhere.
bool is_network_magic(std::int64_t f_type);

// One line of the mount table (/proc/self/mounts, the fstab format): where it is mounted and what type.
struct MountEntry {
  std::string source;
  std::string point;  // with the table's octal escapes ("\040" for a blank) undone
  std::string type;   // "nfs4", "cifs", "fuse.gvfsd-fuse"
};
std::optional<MountEntry> parse_mount_line(std::string_view line);

// Whether a mount type of the table names a network (or user-space) file system.
bool is_network_type(std::string_view type);

// The type of the file system `path` lies on, from the mount table: the entry whose mount point is the
// longest one containing `path` (a resolved path). Empty when the table cannot be read.
std::string mount_type_of(const std::string& path, const std::string& table = "/proc/self/mounts");

// statfs first (it answers for the path itself, wherever it is mounted); the mount table's type names the
// file systems statfs reports under a generic magic number.
FolderKind kind_of_folder(const std::string& resolved_path);

// Whether the kernel will take an inotify watch on `path` now: false when it answers ENOSPC (the user's
// limit of watches is reached) or no inotify instance can be made. The watch is removed again at once.
bool kernel_watches(const std::string& path);

}  // namespace tarnwick::watch_folders
