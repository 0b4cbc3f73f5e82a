#include "watch_folders/folder_kind.hpp"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace tarnwick::watch_folders {

namespace {

// From linux/magic.h and the file systems' own headers (not all of them are in magic.h).
constexpr std::int64_t nfs_magic = 0x6969;
constexpr std::int64_t smb_magic = 0x517B;
constexpr std::int64_t cifs_magic = 0xFF534D42;
constexpr std::int64_t smb2_magic = 0xFE534D42;
constexpr std::int64_t fuse_magic = 0x65735546;
constexpr std::int64_t afs_magic = 0x5346414F;
constexpr std::int64_t ceph_magic = 0x00C36400;
constexpr std::int64_t v9fs_magic = 0x01021997;
constexpr std::int64_t coda_magic = 0x73757245;
constexpr std::int64_t ncp_magic = 0x564C;

std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool contains_path(const std::string& point, const std::string& path) {
  if (point == "/") return true;
  return path == point || (path.starts_with(point) && path.size() > point.size() && path[point.size()] == '/');
}

}  // namespace

bool is_network_magic(std::int64_t f_type) {
  // f_type is a signed word on some ABIs: the CIFS numbers come out negative there.
  const auto magic = static_cast<std::int64_t>(static_cast<std::uint32_t>(f_type));
  switch (magic) {
    case nfs_magic:
    case smb_magic:
    case cifs_magic:
    case smb2_magic:
    case fuse_magic:
    case afs_magic:
    case ceph_magic:
    case v9fs_magic:
    case coda_magic:
    case ncp_magic:
      return true;
    default:
      return false;
  }
}

std::optional<MountEntry> parse_mount_line(std::string_view line) {
  std::string_view fields[3];
  std::size_t at = 0;
  for (auto& field : fields) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (start == at) return std::nullopt;
    field = line.substr(start, at - start);
  }
  if (fields[0].starts_with('#')) return std::nullopt;
  return MountEntry{unescaped(fields[0]), unescaped(fields[1]), std::string(fields[2])};
}

bool is_network_type(std::string_view type) {
  // "fuseblk" is a local disk through a user-space driver (ntfs-3g, exfat): its changes are this machine's.
  if (type == "fuseblk") return false;
  if (type == "fuse" || type.starts_with("fuse.")) return true;
  for (std::string_view network : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "9p", "glusterfs",
                                   "davfs", "coda", "lustre", "beegfs", "gpfs", "ocfs2"}) {
    if (type == network) return true;
  }
  return false;
}

std::string mount_type_of(const std::string& path, const std::string& table) {
  std::ifstream in(table);
  std::string line, type;
  std::size_t best = 0;
  while (std::getline(in, line)) {
    const auto entry = parse_mount_line(line);
    // Later lines win on the same point: a mount over another hides it.
    if (entry && contains_path(entry->point, path) && entry->point.size() >= best) {
      best = entry->point.size();
      type = entry->type;
    }
  }
  return type;
}

FolderKind kind_of_folder(const std::string& resolved_path) {
  struct statfs fs{};
  if (::statfs(resolved_path.c_str(), &fs) == 0 && is_network_magic(fs.f_type)) {
    if (mount_type_of(resolved_path) != "fuseblk") return FolderKind::network;
  }
  if (is_network_type(mount_type_of(resolved_path))) return FolderKind::network;
  return kernel_watches(resolved_path) ? FolderKind::local : FolderKind::unwatched;
}

bool kernel_watches(const std::string& path) {
  // One instance for the process, made at the first probe: the limit of inotify instances per user is
  // small (128), and a probe must not be what reaches it.
  static const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  // The limit of watches is per user, so a watch of this instance is refused exactly when GIO's would be.
  const int watch = ::inotify_add_watch(fd, path.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
  if (watch >= 0) {
    ::inotify_rm_watch(fd, watch);
    return true;
  }
  return errno != ENOSPC;
}

}  // namespace tarnwick::watch_folders
