#include "file_grants/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "file_grants/access.hpp"
#include "file_grants/file_texts.hpp"
#include "lib/random_key.hpp"
#include "stores/store_file.hpp"

namespace tarnwick::file_grants {

namespace {

using Json = nlohmann::json;
constexpr int file_version = 1;

// A missing key or wrong type throws inside and comes back as nullopt, so the constructor skips
// that entry and still loads the others.
std::optional<Grant> from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    Grant g;
    g.path = j.at("path").get<std::string>();
    g.stamp.size = j.at("size").get<std::uint64_t>();
    g.stamp.modified_ns = j.at("modifiedNs").get<std::int64_t>();
    g.stamp.device = j.at("device").get<std::uint64_t>();
    g.stamp.inode = j.at("inode").get<std::uint64_t>();
    // A relative path would resolve against the working directory of whichever run reads it.
    if (g.path.empty() || g.path.front() != '/') return std::nullopt;
    return g;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string error_text(GrantError error) {
  switch (error) {
    case GrantError::unknown:
      return unknown_grant_text;
    case GrantError::not_found:
      return not_found_text;
    case GrantError::changed:
      return changed_text;
    case GrantError::unreadable:
      return unreadable_text;
  }
  return not_found_text;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the descriptor, not the path, so the answer concerns the very file being read even if
// another has since taken its name.
std::optional<GrantError> check_stamp(int fd, const FileStamp& stamp) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return GrantError::not_found;
  // Widened before multiplying; 5 s and 20 ns give 5000000020.
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (static_cast<std::uint64_t>(st.st_size) != stamp.size || modified != stamp.modified_ns ||
      static_cast<std::uint64_t>(st.st_dev) != stamp.device || static_cast<std::uint64_t>(st.st_ino) != stamp.inode) {
    return GrantError::changed;
  }
  return std::nullopt;
}

std::expected<std::map<std::string, Grant, std::less<>>, std::string> read_grant_file(
    const std::filesystem::path& file) {
  auto content = stores::read_store_file(file);
  if (!content) return std::unexpected(content.error());
  // Compared as JSON, not read as a number: a version of another type must not throw.
  if (!content->contains("version") || (*content)["version"] != file_version || !content->contains("grants") ||
      !(*content)["grants"].is_object()) {
    return std::unexpected(std::string("not a grants file of a known version"));
  }
  std::map<std::string, Grant, std::less<>> grants;
  for (const auto& [id, value] : (*content)["grants"].items()) {
    if (auto grant = from_json(value)) grants.emplace(id, std::move(*grant));
  }
  return grants;
}

// Writes nothing to disk: the grant is lost at exit unless its id is retained.
std::string GrantTable::add(std::string path, const FileStamp& stamp) {
  std::string id = random_key();
  std::lock_guard lock(mutex_);
  grants_.emplace(id, Grant{std::move(path), stamp});
  return id;
}

std::optional<Grant> GrantTable::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = grants_.find(id);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

std::expected<OpenedFile, GrantError> GrantTable::open(std::string_view id) const {
  const auto grant = find(id);
  if (!grant) return std::unexpected(GrantError::unknown);
  pass_gate(Access::read, grant->path);
  const int fd = ::open(grant->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(GrantError::not_found);
  OpenedFile opened(fd, grant->stamp.size);
  if (auto error = check_stamp(fd, grant->stamp)) return std::unexpected(*error);
  // O_NONBLOCK only kept a FIFO put in the file's place from blocking the open; reads are ordinary.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

void GrantTable::restore(std::string id, Grant grant) {
  std::lock_guard lock(mutex_);
  grants_.insert_or_assign(std::move(id), std::move(grant));
}

void GrantTable::release(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) grants_.erase(id);
}

std::filesystem::path state_folder(const std::string& identifier) {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is ignored in favour of the home folder, and a missing or empty HOME falls
  // back to the root.
  if (state && state[0] == '/') return std::filesystem::path(state) / identifier;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && home[0] ? home : "/") / ".local" / "state" / identifier;
}

}  // namespace tarnwick::file_grants
