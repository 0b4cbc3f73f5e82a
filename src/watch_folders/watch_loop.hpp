// The watcher's thread: a GLib main context of its own, run by a thread of its own, so that file monitors,
// timers and the jobs posted to it never touch the window's context or the HTTP engine's thread. Private to
// the module.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/glib_handles.hpp"

namespace tarnwick::watch_folders {

class WatchLoop {
 public:
  // What the owner does on the loop's thread as the loop ends: `ending` once the loop has quit, before the
  // jobs posted meanwhile run (they must still be answered), and `ended` after them, while the context is
  // still the thread's default (the owner's monitors and sources belong to it).
  struct Ending {
    std::function<void()> ending;
    std::function<void()> ended;
  };

  explicit WatchLoop(Ending ending);
  // Stops the loop and waits for its thread.
  ~WatchLoop();
  WatchLoop(const WatchLoop&) = delete;
  WatchLoop& operator=(const WatchLoop&) = delete;

  // Runs `job` on the loop's thread after the jobs posted before it, never inside the caller (even on the
  // loop's own thread). False, with the job dropped, once the loop has stopped. Any thread.
  bool post(std::function<void()> job);
  // Ends the loop and joins its thread. Blocks; safe to call more than once.
  void stop();

  // A timer on the loop's context: `tick` runs every `interval` while it answers true and the source is
  // held. The loop's thread only.
  OwnedSourcePtr every(std::chrono::milliseconds interval, std::function<bool()> tick);

 private:
  void run();

  Ending ending_;
  GMainContextPtr context_;
  GMainLoopPtr loop_;
  std::mutex mutex_;
  bool stopped_ = false;  // guarded
  std::thread thread_;
};

}  // namespace tarnwick::watch_folders
