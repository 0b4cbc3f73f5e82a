// Files the user chose (dropped on the window or picked in the file dialog), known to the host by grant.
// The page holds only a grant's opaque id beside its File object and can never name a path itself: the
// host honours only ids it made here. An upload of a granted file streams the bytes from disk after
// checking that the file is still the one that was chosen.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_grants/folder_walk.hpp"

namespace tarnwick::file_grants {

enum class GrantError {
  unknown,     // no grant of that id: never made here, or released
  not_found,   // the file cannot be opened, or is no longer a regular file
  changed,     // size, modification time or identity differ from when it was chosen
  unreadable,  // an open or a read made no progress for the stall limit (a mount that stopped answering)
};

// The text the page shows for a failure.
std::string error_text(GrantError error);

struct Grant {
  std::string path;
  FileStamp stamp;
};

// An opened granted file; owns the descriptor.
class OpenedFile {
 public:
  OpenedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The grants of this run, in memory. Grants of queued files are kept on disk by the upload queue, which
// hands them back here at start.
class GrantTable {
 public:
  std::string add(std::string path, const FileStamp& stamp);
  // A grant kept from an earlier run, under its old id.
  void restore(std::string id, Grant grant);
  std::optional<Grant> find(std::string_view id) const;
  // Opens the granted file for reading, checked against the stamp taken when it was chosen. Blocks as long as
  // the file's mount does: callers run it off the window's and the HTTP engine's threads.
  std::expected<OpenedFile, GrantError> open(std::string_view id) const;

  // Forgets the grants: their files can no longer be reached by the page.
  void release(const std::vector<std::string>& ids);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Grant, std::less<>> grants_;
};

// The grants file of earlier versions ("file-grants.json": {"version": 1, "grants": {id: {path, size,
// modifiedNs, device, inode}}}), read once to import it; entries that are not usable grants are left out.
// Fails when the file is not such a file at all.
std::expected<std::map<std::string, Grant, std::less<>>, std::string> read_grant_file(
    const std::filesystem::path& file);

// Checks an opened file's state against the stamp; shared by the table and by readers that notice a
// change part-way through.
std::optional<GrantError> check_stamp(int fd, const FileStamp& stamp);

// The folder for host-only state: $XDG_STATE_HOME/<identifier>, or ~/.local/state/<identifier>. It lies
// outside the data folder, so no store name from the page can reach it.
std::filesystem::path state_folder(const std::string& identifier);

}  // namespace tarnwick::file_grants
