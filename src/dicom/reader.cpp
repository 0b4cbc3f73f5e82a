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
#include "file_grants/file_texts.hpp"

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

  // Starts `job` on a reader thread; null when no thread can take it.
  std::shared_ptr<Task> start(std::function<void()> job) {
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    return submit(task) ? task : nullptr;
  }

  // Waits at most `limit` for a started job. false: it did not finish in time (it goes on alone and must touch
  // only what it owns).
  static bool wait(const std::shared_ptr<Task>& task, std::chrono::milliseconds limit) {
    if (!task) return false;
    std::unique_lock guard(task->lock);
    return task->finished.wait_for(guard, limit, [&] { return task->done; });
  }

  bool run(std::function<void()> job, std::chrono::milliseconds limit) { return wait(start(std::move(job)), limit); }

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
      task->job = nullptr;  // what it holds goes now, on this thread (a descriptor it closes, say)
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

// A file opened and its first bytes read, on a reader thread.
struct WatchedFile::Opened {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::expected<void, std::string> outcome;
  std::uint64_t size = 0;
  std::string first;
  std::string gate_path;

  void open(const Opener& opener, std::size_t first_read) {
    auto fd = opener();
    if (!fd) {
      outcome = std::unexpected(fd.error());
      return;
    }
    shared->fd = *fd;
    struct stat st{};
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      outcome = std::unexpected(file_grants::not_found_text);
      return;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    first.resize(static_cast<std::size_t>(std::min<std::uint64_t>(first_read, size)));
    std::size_t got = 0;
    if (!first.empty()) file_grants::pass_gate(file_grants::Access::read, gate_path);
    while (got < first.size()) {
      const ssize_t n = ::pread(*fd, first.data() + got, first.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = std::unexpected(file_grants::unreadable_text);
        return;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    first.resize(got);
  }
};

// Descriptors the files of a batch leave behind, closed by the batch's next reader job (a close can block on
// a share like a read) rather than by a job of their own each.
struct WatchedFile::Closer {
  std::mutex lock;
  std::vector<std::shared_ptr<Shared>> left;

  void close_left() {
    std::vector<std::shared_ptr<Shared>> closing;
    {
      std::lock_guard guard(lock);
      closing.swap(left);
    }
  }
};

WatchedFile WatchedFile::from(Opened& opened, std::chrono::milliseconds stall_limit) {
  WatchedFile file;
  file.shared_ = std::move(opened.shared);
  file.size_ = opened.size;
  file.first_ = std::move(opened.first);
  file.stall_limit_ = stall_limit;
  file.gate_path_ = std::move(opened.gate_path);
  return file;
}

std::expected<WatchedFile, std::string> WatchedFile::open(const Opener& opener, std::string gate_path,
                                                          std::size_t first_read,
                                                          std::chrono::milliseconds stall_limit) {
  auto opened = std::make_shared<Opened>();
  opened->gate_path = std::move(gate_path);
  if (!ReaderThreads::instance().run([opened, opener, first_read] { opened->open(opener, first_read); }, stall_limit)) {
    return std::unexpected(stalled_text);
  }
  if (!opened->outcome) return std::unexpected(opened->outcome.error());
  return from(*opened, stall_limit);
}

WatchedFile::WatchedFile(WatchedFile&&) noexcept = default;
WatchedFile& WatchedFile::operator=(WatchedFile&&) noexcept = default;

WatchedFile::~WatchedFile() {
  if (!shared_) return;
  if (closer_) {
    std::lock_guard guard(closer_->lock);
    closer_->left.push_back(std::move(shared_));
    return;
  }
  // A close can block on a share as long as a read: it is left to a reader thread.
  ReaderThreads::instance().post([shared = std::move(shared_)]() mutable { shared.reset(); });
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
    failure_ = file_grants::unreadable_text;
  if (!failure_.empty()) return std::unexpected(failure_);
  return std::move(result->bytes);
}

}  // namespace tarnwick::dicom

namespace tarnwick::dicom {
namespace {
constexpr std::size_t chunk_size = 8;
}  // namespace

// The files of one chunk, opened one after another by one job; a file the caller gave up on (stalled) has
// the rest of the chunk opened by jobs of their own.
struct WatchedBatch::Chunk {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<WatchedFile::Opened>> files;
  std::vector<bool> started, done;
  std::vector<std::shared_ptr<ReaderThreads::Task>> own;  // the jobs of the files taken out of the chunk's
  bool abandoned = false;
};

WatchedBatch::WatchedBatch(std::vector<Source> sources, std::size_t first_read, std::chrono::milliseconds stall_limit)
    : sources_(std::move(sources)),
      first_read_(first_read),
      stall_limit_(stall_limit),
      closer_(std::make_shared<WatchedFile::Closer>()),
      chunks_((sources_.size() + chunk_size - 1) / chunk_size) {}

WatchedBatch::~WatchedBatch() {
  for (const auto& chunk : chunks_) {
    if (!chunk) continue;
    std::lock_guard guard(chunk->lock);
    chunk->abandoned = true;
  }
  // Files still held by the caller leave their descriptors to the closer later; what is there now goes here.
  ReaderThreads::instance().post([closer = closer_] { closer->close_left(); });
}

void WatchedBatch::start_chunk(std::size_t index) {
  if (index >= chunks_.size() || chunks_[index]) return;
  auto chunk = std::make_shared<Chunk>();
  const std::size_t from = index * chunk_size, count = std::min(chunk_size, sources_.size() - from);
  for (std::size_t k = 0; k < count; ++k) {
    chunk->files.push_back(std::make_shared<WatchedFile::Opened>());
    chunk->files.back()->gate_path = sources_[from + k].gate_path;
  }
  chunk->started.assign(count, false);
  chunk->done.assign(count, false);
  chunk->own.resize(count);
  chunks_[index] = chunk;
  std::vector<Opener> openers;
  openers.reserve(count);
  for (std::size_t k = 0; k < count; ++k) openers.push_back(sources_[from + k].open);
  const auto job = [chunk, openers = std::move(openers), closer = closer_, first_read = first_read_] {
    for (std::size_t k = 0; k < chunk->files.size(); ++k) {
      {
        std::lock_guard guard(chunk->lock);
        if (chunk->abandoned) return;
        chunk->started[k] = true;
      }
      closer->close_left();
      chunk->files[k]->open(openers[k], first_read);
      std::lock_guard guard(chunk->lock);
      chunk->done[k] = true;
      chunk->changed.notify_all();
    }
    closer->close_left();
  };
  if (!ReaderThreads::instance().start(job)) {
    std::lock_guard guard(chunk->lock);
    chunk->abandoned = true;  // no thread at all: each file then fails as stalled
  }
}

std::expected<WatchedFile, std::string> WatchedBatch::next() {
  const std::size_t i = next_++;
  if (i >= sources_.size()) return std::unexpected(stalled_text);
  const std::size_t index = i / chunk_size, k = i % chunk_size;
  start_chunk(index);
  start_chunk(index + 1);  // read ahead while this chunk is parsed
  const auto& chunk = chunks_[index];
  std::shared_ptr<ReaderThreads::Task> own;
  {
    std::unique_lock guard(chunk->lock);
    own = chunk->own[k];
    if (!own && !chunk->changed.wait_for(guard, stall_limit_, [&] { return chunk->done[k] || chunk->abandoned; })) {
      // Stalled: the files after this one get threads of their own, which a stuck one does not hold.
      chunk->abandoned = true;
      for (std::size_t j = k + 1; j < chunk->files.size(); ++j) {
        if (chunk->started[j]) continue;
        chunk->own[j] =
            ReaderThreads::instance().start([opened = chunk->files[j], open = sources_[index * chunk_size + j].open,
                                             first_read = first_read_] { opened->open(open, first_read); });
      }
      return std::unexpected(stalled_text);
    }
    if (!own && !chunk->done[k]) {
      // Abandoned before this file was reached (no thread could take the chunk): it gets a job of its own.
      if (!chunk->started[k]) {
        own = ReaderThreads::instance().start([opened = chunk->files[k], open = sources_[i].open,
                                               first_read = first_read_] { opened->open(open, first_read); });
      }
      if (!own) return std::unexpected(stalled_text);
    }
  }
  if (own && !ReaderThreads::wait(own, stall_limit_)) return std::unexpected(stalled_text);
  auto& opened = *chunk->files[k];
  if (!opened.outcome) return std::unexpected(opened.outcome.error());
  WatchedFile file = WatchedFile::from(opened, stall_limit_);
  file.closer_ = closer_;
  return file;
}

}  // namespace tarnwick::dicom
