#include "dicom/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "file_grants/access.hpp"

namespace tarnwick::dicom {
namespace {

// Reader threads shared by every read of the process, started when none is free and kept for the next reads.
// A thread stuck in a stalled system call is simply not free; past `max_threads` stuck ones, new reads queue
// and their callers give up after the stall limit like any other.
class ReaderThreads {
 public:
  static ReaderThreads& instance() {
    static auto* threads = new ReaderThreads();  // never destroyed: detached threads may still use it at exit
    return *threads;
  }

  struct Task {
    std::function<void()> job;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
  };

  // Runs `job` on a reader thread and waits for it at most `limit`. false: it did not finish in time (it goes
  // on alone and must touch only what it owns).
  bool run(std::function<void()> job, std::chrono::milliseconds limit) {
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    if (!submit(task)) return false;
    std::unique_lock guard(task->lock);
    return task->finished.wait_for(guard, limit, [&] { return task->done; });
  }

  // Runs `job` on a reader thread without waiting for it.
  void post(std::function<void()> job) {
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    if (!submit(task)) task->job();
  }

 private:
  static constexpr std::size_t max_threads = 32;

  bool submit(const std::shared_ptr<Task>& task) {
    std::lock_guard guard(lock_);
    queue_.push_back(task);
    if (idle_ >= queue_.size()) {
      work_.notify_one();
      return true;
    }
    if (threads_ >= max_threads) return true;
    try {
      std::thread([this] { serve(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No new thread: a running one takes the task when it is free; with none at all, nothing can.
      if (threads_ > 0) return true;
      queue_.pop_back();
      return false;
    }
    return true;
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Task> task;
      {
        std::unique_lock guard(lock_);
        ++idle_;
        work_.wait(guard, [this] { return !queue_.empty(); });
        --idle_;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task->job();
      std::lock_guard guard(task->lock);
      task->done = true;
      task->finished.notify_one();
    }
  }

  std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::size_t idle_ = 0, threads_ = 0;
};

}  // namespace

// What a reader thread and the caller share: the descriptor, closed by whichever lets go of it last.
struct WatchedFile::Shared {
  int fd = -1;
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<WatchedFile, std::string> WatchedFile::open(const Opener& opener, std::string gate_path,
                                                          std::size_t first_read,
                                                          std::chrono::milliseconds stall_limit) {
  struct Result {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::expected<void, std::string> outcome;
    std::uint64_t size = 0;
    std::string first;
  };
  auto result = std::make_shared<Result>();
  const bool finished = ReaderThreads::instance().run(
      [result, opener, gate_path, first_read] {
        auto fd = opener();
        if (!fd) {
          result->outcome = std::unexpected(fd.error());
          return;
        }
        result->shared->fd = *fd;
        struct stat st{};
        if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
          result->outcome = std::unexpected("File not found");
          return;
        }
        result->size = static_cast<std::uint64_t>(st.st_size);
        result->first.resize(static_cast<std::size_t>(std::min<std::uint64_t>(first_read, result->size)));
        std::size_t got = 0;
        if (!result->first.empty()) file_grants::pass_gate(file_grants::Access::read, gate_path);
        while (got < result->first.size()) {
          const ssize_t n =
              ::pread(*fd, result->first.data() + got, result->first.size() - got, static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            result->outcome = std::unexpected("File could not be read");
            return;
          }
          if (n == 0) break;
          got += static_cast<std::size_t>(n);
        }
        result->first.resize(got);
      },
      stall_limit);
  if (!finished) return std::unexpected(stalled_text);
  if (!result->outcome) return std::unexpected(result->outcome.error());
  WatchedFile file;
  file.shared_ = std::move(result->shared);
  file.size_ = result->size;
  file.first_ = std::move(result->first);
  file.stall_limit_ = stall_limit;
  file.gate_path_ = std::move(gate_path);
  return file;
}

WatchedFile::WatchedFile(WatchedFile&&) noexcept = default;
WatchedFile& WatchedFile::operator=(WatchedFile&&) noexcept = default;

WatchedFile::~WatchedFile() {
  // A close can block on a share as long as a read: it is left to a reader thread.
  if (shared_) ReaderThreads::instance().post([shared = std::move(shared_)]() mutable { shared.reset(); });
}

std::expected<std::string, std::string> WatchedFile::read(std::uint64_t offset, std::size_t length) {
  if (!failure_.empty()) return std::unexpected(failure_);
  if (offset >= size_) return std::string();
  struct Result {
    std::string bytes;
    bool failed = false;
  };
  auto result = std::make_shared<Result>();
  result->bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset)));
  const bool finished = ReaderThreads::instance().run(
      [result, shared = shared_, offset, path = gate_path_] {
        file_grants::pass_gate(file_grants::Access::read, path);
        std::size_t got = 0;
        while (got < result->bytes.size()) {
          const ssize_t n = ::pread(shared->fd, result->bytes.data() + got, result->bytes.size() - got,
                                    static_cast<off_t>(offset + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            result->failed = true;
            return;
          }
          if (n == 0) break;
          got += static_cast<std::size_t>(n);
        }
        result->bytes.resize(got);
      },
      stall_limit_);
  if (!finished)
    failure_ = stalled_text;
  else if (result->failed)
    failure_ = "File could not be read";
  if (!failure_.empty()) return std::unexpected(failure_);
  return std::move(result->bytes);
}

}  // namespace tarnwick::dicom
