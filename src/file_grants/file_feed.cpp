#include "file_grants/file_feed.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "file_grants/access.hpp"

namespace tarnwick::file_grants {

FileFeed::FileFeed(std::shared_ptr<const GrantTable> grants, std::string id, Wake wake, Options options)
    : grants_(std::move(grants)), id_(std::move(id)), options_(options), wake_(std::move(wake)) {}

std::shared_ptr<FileFeed> FileFeed::start(std::shared_ptr<const GrantTable> grants, std::string id, Wake wake,
                                          Options options) {
  auto feed = std::make_shared<FileFeed>(std::move(grants), std::move(id), std::move(wake), options);
  try {
    // The thread keeps the feed alive; detached, since a reader stuck in the system cannot be joined.
    std::thread([feed] { feed->read_file(); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard guard(feed->lock_);
    feed->failure_ = GrantError::unreadable;
  }
  return feed;
}

bool FileFeed::opened() const {
  std::lock_guard guard(lock_);
  return opened_;
}

std::optional<GrantError> FileFeed::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

FileFeed::Taken FileFeed::take(char* out, std::size_t room) {
  std::lock_guard guard(lock_);
  Taken taken;
  while (taken.size < room && !pieces_.empty()) {
    const std::string& piece = pieces_.front();
    const std::size_t n = std::min(room - taken.size, piece.size() - front_taken_);
    std::memcpy(out + taken.size, piece.data() + front_taken_, n);
    taken.size += n;
    front_taken_ += n;
    buffered_ -= n;
    if (front_taken_ == piece.size()) {
      pieces_.pop_front();
      front_taken_ = 0;
    }
  }
  if (taken.size > 0) {
    room_.notify_one();
    return taken;
  }
  taken.failure = failure_;
  if (!failure_) consumer_waiting_ = true;
  return taken;
}

std::chrono::steady_clock::duration FileFeed::stalled_for(std::chrono::steady_clock::time_point now) const {
  std::lock_guard guard(lock_);
  return busy_since_ ? now - *busy_since_ : std::chrono::steady_clock::duration::zero();
}

void FileFeed::abandon() {
  std::lock_guard guard(lock_);
  abandoned_ = true;
  wake_ = nullptr;
  pieces_.clear();
  buffered_ = 0;
  room_.notify_one();
}

void FileFeed::tell_consumer() {
  if (!consumer_waiting_ || !wake_) return;
  consumer_waiting_ = false;
  wake_();
}

void FileFeed::set_busy(bool busy) {
  std::lock_guard guard(lock_);
  if (busy)
    busy_since_ = std::chrono::steady_clock::now();
  else
    busy_since_.reset();
}

void FileFeed::end_with(GrantError error) {
  std::lock_guard guard(lock_);
  failure_ = error;
  consumer_waiting_ = true;  // a failure is always news, also to a consumer that has not asked yet
  tell_consumer();
}

void FileFeed::read_file() {
  const auto grant = grants_->find(id_);
  if (!grant) return end_with(GrantError::unknown);
  set_busy(true);
  auto opened = grants_->open(id_);
  set_busy(false);
  if (!opened) return end_with(opened.error());
  {
    std::lock_guard guard(lock_);
    opened_ = true;
    consumer_waiting_ = true;
    tell_consumer();
  }
  const std::uint64_t size = grant->stamp.size;
  std::uint64_t at = 0;
  while (at < size) {
    {
      std::unique_lock guard(lock_);
      room_.wait(guard, [this] { return abandoned_ || buffered_ < options_.buffer_limit; });
      if (abandoned_) return;
    }
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(options_.piece, size - at)), '\0');
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < piece.size()) {
      set_busy(true);
      pass_gate(Access::read, grant->path);
      do {
        n = ::pread(opened->fd(), piece.data() + got, piece.size() - got, static_cast<off_t>(at + got));
      } while (n < 0 && errno == EINTR);
      set_busy(false);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A read that fails is the file gone (a removed device, a broken mount); one that ends early is the
    // file cut shorter than when it was chosen.
    if (n < 0) return end_with(GrantError::not_found);
    if (got < piece.size()) return end_with(GrantError::changed);
    at += got;
    if (at == size) {
      set_busy(true);
      const auto changed = check_stamp(opened->fd(), grant->stamp);
      set_busy(false);
      if (changed) return end_with(*changed);
    }
    std::lock_guard guard(lock_);
    if (abandoned_) return;
    buffered_ += piece.size();
    pieces_.push_back(std::move(piece));
    tell_consumer();
  }
}

}  // namespace tarnwick::file_grants
