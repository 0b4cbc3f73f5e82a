// A file read on reader threads that the caller watches: an open or a read that does not return within the
// stall limit fails the file, while the thread stuck in the system stays with it until the system returns.
// The caller (a DCMTK parse, a bridge call) is never held longer than that.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "dicom/dicom.hpp"

namespace tarnwick::dicom {

class WatchedFile {
 public:
  // Opens the file (on a reader thread) and reads its first `first_read` bytes with it. Each read passes the
  // file gate under `gate_path` first (the opener passes it for the open).
  static std::expected<WatchedFile, std::string> open(const Opener& opener, std::string gate_path,
                                                      std::size_t first_read, std::chrono::milliseconds stall_limit);
  WatchedFile(WatchedFile&&) noexcept;
  WatchedFile& operator=(WatchedFile&&) noexcept;
  ~WatchedFile();

  std::uint64_t size() const { return size_; }
  // Bytes from `offset` on, at most `length`; fewer only at the end of the file. An error: the read failed or
  // stalled; every read after that fails the same way.
  std::expected<std::string, std::string> read(std::uint64_t offset, std::size_t length);
  // What the open read ahead (from offset 0).
  const std::string& first_bytes() const { return first_; }

  struct Shared;

 private:
  WatchedFile() = default;
  std::shared_ptr<Shared> shared_;
  std::uint64_t size_ = 0;
  std::string first_;
  std::chrono::milliseconds stall_limit_{0};
  std::string gate_path_;
  std::string failure_;
};

// The text a file that stopped answering fails with.
inline constexpr const char* stalled_text = "File could not be read";

}  // namespace tarnwick::dicom
