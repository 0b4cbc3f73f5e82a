// A granted file read ahead on a thread of its own, for a consumer that must never wait on the disk (the HTTP
// engine's worker, which drives every transfer). The reader opens the file, checks it against the stamp taken
// when it was chosen, and reads it in order into a bounded buffer; the consumer takes what is there and is
// woken when more arrives. A file on a mount that stops answering holds this reader's thread and nothing else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "file_grants/grants.hpp"

namespace tarnwick::file_grants {

struct FileFeedOptions {
  std::size_t buffer_limit = 4u << 20;  // bytes read ahead before the reader waits for the consumer
  std::size_t piece = 256u << 10;       // bytes asked of the system per read
};

class FileFeed : public std::enable_shared_from_this<FileFeed> {
 public:
  using Options = FileFeedOptions;
  // Called from the reader's thread, with the feed's lock held: it must only hand the news on (post a task),
  // never call back into the feed.
  using Wake = std::function<void()>;

  // Starts reading the file of grant `id` on a new thread. `wake` is called once the file opened (or failed
  // to), and whenever bytes, the end or a failure arrive after a take found nothing. Never called once
  // abandon() has returned.
  static std::shared_ptr<FileFeed> start(std::shared_ptr<const GrantTable> grants, std::string id, Wake wake,
                                         Options options = {});

  // Whether the file opened and matched its stamp.
  bool opened() const;
  // Why the feed ended early; the bytes taken before stay good, none come after.
  std::optional<GrantError> failure() const;

  struct Taken {
    std::size_t size = 0;  // bytes copied; 0 with no failure: none buffered yet (a wake follows) or the end
    std::optional<GrantError> failure;
  };
  // Copies the next bytes, at most `room`. The last bytes are handed out only after the file was checked
  // against its stamp once more, so a consumer never gets the end of a file that changed while it was read.
  Taken take(char* out, std::size_t room);

  // How long the reader has been inside one open or read that has not returned (zero when it is not in one).
  std::chrono::steady_clock::duration stalled_for(std::chrono::steady_clock::time_point now) const;

  // The consumer is gone: no wake after this returns; the reader stops at its next step and closes the file.
  // A reader stuck in the system stays stuck until the system returns, then ends without touching anything.
  void abandon();

  // Use start().
  FileFeed(std::shared_ptr<const GrantTable> grants, std::string id, Wake wake, Options options);

 private:
  void read_file();
  void end_with(GrantError error);
  // Under `lock_`: wakes the consumer if it is waiting for news.
  void tell_consumer();
  void set_busy(bool busy);

  const std::shared_ptr<const GrantTable> grants_;
  const std::string id_;
  const Options options_;

  mutable std::mutex lock_;
  std::condition_variable room_;
  Wake wake_;
  bool abandoned_ = false;
  bool opened_ = false;
  bool consumer_waiting_ = false;
  std::optional<GrantError> failure_;
  std::deque<std::string> pieces_;
  std::size_t front_taken_ = 0;  // bytes of pieces_.front() already handed out
  std::size_t buffered_ = 0;
  std::optional<std::chrono::steady_clock::time_point> busy_since_;
};

}  // namespace tarnwick::file_grants
