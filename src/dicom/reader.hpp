// A file read on reader threads that the caller watches: an open or a read that does not return within the
// stall limit fails the file, while the thread stuck in the system stays with it until the system returns.
// The caller (a DCMTK parse, a bridge call) is never held longer than that.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "dicom/dicom.hpp"
#include "file_grants/file_texts.hpp"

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
  struct Opened;
  struct Closer;

 private:
  friend class WatchedBatch;
  WatchedFile() = default;
  static WatchedFile from(Opened& opened, std::chrono::milliseconds stall_limit);
  std::shared_ptr<Closer> closer_;  // where a file of a batch leaves its descriptor to be closed
  std::shared_ptr<Shared> shared_;
  std::uint64_t size_ = 0;
  std::string first_;
  std::chrono::milliseconds stall_limit_{0};
  std::string gate_path_;
  std::string failure_;
};

// Many files opened in order, each with its first bytes read, a chunk or two ahead of the one taken: one reader
// thread opens a chunk of files one after the other, so that a series costs no hand-over between threads per
// file. A file whose open stalls fails after the stall limit, and the files after it in its chunk are given to
// threads of their own.
class WatchedBatch {
 public:
  struct Source {
    Opener open;
    std::string gate_path;
  };
  WatchedBatch(std::vector<Source> sources, std::size_t first_read, std::chrono::milliseconds stall_limit);
  WatchedBatch(const WatchedBatch&) = delete;
  WatchedBatch& operator=(const WatchedBatch&) = delete;
  ~WatchedBatch();

  // The next file, in the order given.
  std::expected<WatchedFile, std::string> next();

  struct Chunk;

 private:
  void start_chunk(std::size_t chunk);

  const std::vector<Source> sources_;
  const std::size_t first_read_;
  const std::chrono::milliseconds stall_limit_;
  std::shared_ptr<WatchedFile::Closer> closer_;
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t next_ = 0;
};

// The text a file that stopped answering fails with.
inline constexpr const char* stalled_text = file_grants::unreadable_text;

}  // namespace tarnwick::dicom
