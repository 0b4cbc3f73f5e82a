/*
 * One thread runs queued jobs in arrival order and calls the tick before each job and each sleep.
 * A deadline from the tick limits the sleep. Stopping refuses new jobs, runs those already queued
 * without further ticks, then ends the thread.
 */
#include "stores/worker.hpp"

#include <pthread.h>

namespace tarnwick::stores {

Worker::Worker(std::shared_ptr<Clock> clock, Tick tick)
    : clock_(std::move(clock)), tick_(std::move(tick)), thread_([this] { run(); }) {}

Worker::~Worker() { stop(); }

bool Worker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // A thread cannot join itself, so stop() called from a job only sets the flag.
  if (thread_.joinable() && !on_worker_thread()) thread_.join();
}

void Worker::run() {
  pthread_setname_np(pthread_self(), "stores");
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Clock::time_point> due;
    if (!stopping_) {
      // The tick and the jobs run unlocked, so post() does not wait for their disk writes.
      lock.unlock();
      due = tick_();
      lock.lock();
    }
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (due) {
      wake_.wait_for(lock, clock_->longest_sleep(*due));
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace tarnwick::stores
