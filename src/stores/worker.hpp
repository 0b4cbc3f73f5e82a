// The store service's one worker thread: runs jobs in the order they were posted, and before each job and
// whenever its deadline passes, the owner's tick (which runs whatever timers are due). Internal to the
// store service.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "stores/stores.hpp"

namespace tarnwick::stores {

class Worker {
 public:
  using Job = std::function<void()>;

  // `tick` runs on the worker before every job and when the deadline it last returned has passed; it
  // returns the next deadline, or nullopt for none. Because it runs before every job, a job posted after
  // the clock passed a deadline sees that timer's work done.
  using Tick = std::function<std::optional<Clock::time_point>()>;
  Worker(std::shared_ptr<Clock> clock, Tick tick);
  ~Worker();  // runs the jobs already posted, then ends the thread

  // False once the worker has stopped; the job is then not run.
  bool post(Job job);
  // Runs the posted jobs, then ends the thread. Blocks until it has ended.
  void stop();

  bool on_worker_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::shared_ptr<Clock> clock_;
  Tick tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::stores
