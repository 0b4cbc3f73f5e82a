#include "stores/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace tarnwick::stores {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temp_suffix = ".tmp";
constexpr std::string_view set_aside_suffix = ".unreadable";
constexpr std::size_t temp_random_chars = 6;  // the XXXXXX of mkostemps

std::string errno_text(int error) { return std::strerror(error); }

// Owns a file descriptor for the length of one write.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a late write error on some file systems) can be reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Creates every missing folder of `folder` owner-only. std::filesystem::create_directories would leave
// them to the umask, and the stores hold patient names.
std::expected<void, std::string> make_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected("Couldn't create folder " + prefix.string() + ": " + errno_text(errno));
  }
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) {
    return std::unexpected("Couldn't create folder " + folder.string() + ": " + errno_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  return {};
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string temp_prefix(const fs::path& file) { return "." + file.filename().string() + "."; }

}  // namespace

std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::expected<fs::path, std::string> resolve_store_name(const fs::path& data_folder, const std::string& name) {
  auto refuse = [&] {
    return std::unexpected("Store name \"" + name +
                           "\" is refused: it must be a relative file path inside the application data folder");
  };
  if (name.empty() || name.find('\0') != std::string::npos) return refuse();
  const fs::path relative(name);
  if (relative.has_root_path()) return refuse();
  for (const auto& part : relative) {
    if (part == "..") return refuse();
  }
  const fs::path folder = data_folder.lexically_normal();
  fs::path resolved = (folder / relative).lexically_normal();
  // "x/" or "." name a folder, not a file.
  if (!relative.has_filename() || !resolved.has_filename() || resolved.filename() == "." || resolved == folder) {
    return refuse();
  }
  return resolved;
}

std::expected<Json, std::string> read_store_file(const fs::path& file) {
  // O_NONBLOCK so that a FIFO in the store's place cannot hang the worker; it is refused below.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");

  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }

  // The parser rejects ill-formed UTF-8 inside strings, so a file with invalid bytes is "not JSON".
  Json entries = Json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (entries.is_discarded()) return std::unexpected("not valid JSON");
  if (!entries.is_object()) return std::unexpected("not a JSON object");
  if (nesting_depth(entries) > max_value_depth + 1) return std::unexpected("nested too deeply");
  return entries;
}

std::string format_store(const Json& entries) {
  // Object members come out in the order of the library's std::map, which is ascending byte order.
  return entries.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::expected<void, std::string> replace_file(const fs::path& data_folder, const fs::path& file,
                                              std::string_view content) {
  const fs::path folder = file.parent_path();
  if (auto made = make_private_folders(folder); !made) return made;
  // A data folder left by an earlier version may be readable by others; it holds only our files.
  struct stat info{};
  if (::stat(data_folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0) ::chmod(data_folder.c_str(), 0700);

  std::string temp =
      (folder / temp_prefix(file)).string() + std::string(temp_random_chars, 'X') + std::string(temp_suffix);
  FileDescriptor fd(::mkostemps(temp.data(), static_cast<int>(temp_suffix.size()), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("Couldn't write " + file.string() + ": " + errno_text(errno));
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected("Couldn't write " + file.string() + ": " + errno_text(error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);

  // The rename itself is durable only once the folder is flushed; a failure here loses nothing that
  // was on disk before, so it is not reported.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

void remove_stale_temporaries(const fs::path& file) {
  const std::string prefix = temp_prefix(file);
  const std::size_t length = prefix.size() + temp_random_chars + temp_suffix.size();
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == length && name.starts_with(prefix) && name.ends_with(temp_suffix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void set_aside(const fs::path& file) {
  const fs::path aside = file.string() + std::string(set_aside_suffix);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (!ec) ::utimensat(AT_FDCWD, aside.c_str(), nullptr, 0);  // both times become now
}

std::size_t remove_old_set_aside(const fs::path& folder, std::chrono::system_clock::time_point now,
                                 std::chrono::seconds kept) {
  // The stores' names go a few folders deep at most; a deeper tree is not the app's.
  constexpr int deepest = 8;
  const auto oldest_kept = std::chrono::system_clock::to_time_t(now - kept);
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() >= deepest) it.disable_recursion_pending();
    const fs::path& path = it->path();
    if (!path.filename().string().ends_with(set_aside_suffix)) continue;
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_mtim.tv_sec >= oldest_kept) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarnwick::stores
