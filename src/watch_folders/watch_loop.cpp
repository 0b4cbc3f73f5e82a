#include "watch_folders/watch_loop.hpp"

#include <utility>

namespace tarnwick::watch_folders {

namespace {

// A source that calls a std::function it holds, and deletes it when it goes.
template <typename Result>
GSourcePtr with_function(GSource* source, std::function<Result()> callback, gboolean (*trampoline)(gpointer)) {
  g_source_set_callback(source, trampoline, new std::function<Result()>(std::move(callback)),
                        [](gpointer data) { delete static_cast<std::function<Result()>*>(data); });
  return GSourcePtr(source);
}

}  // namespace

WatchLoop::WatchLoop(Ending ending)
    : ending_(std::move(ending)), context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
  thread_ = std::thread([this] { run(); });
}

WatchLoop::~WatchLoop() { stop(); }

bool WatchLoop::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  // An idle source rather than g_main_context_invoke, which would run the job at once when called on the
  // loop's own thread, inside whatever posted it.
  GSourcePtr source = with_function<void>(g_idle_source_new(), std::move(job), [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  });
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_attach(source.get(), context_.get());
  return true;
}

void WatchLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  GSourcePtr source(g_idle_source_new());
  g_source_set_callback(
      source.get(),
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_.get(), nullptr);
  g_source_attach(source.get(), context_.get());
  if (thread_.joinable()) thread_.join();
}

OwnedSourcePtr WatchLoop::every(std::chrono::milliseconds interval, std::function<bool()> tick) {
  GSourcePtr source = with_function<bool>(
      g_timeout_source_new(static_cast<guint>(interval.count())), std::move(tick), [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      });
  g_source_attach(source.get(), context_.get());
  return OwnedSourcePtr(source.release());
}

void WatchLoop::run() {
  // File monitors deliver their changes to the context that was the thread's default when they were made.
  g_main_context_push_thread_default(context_.get());
  g_main_loop_run(loop_.get());
  if (ending_.ending) ending_.ending();
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
  if (ending_.ended) ending_.ended();
  g_main_context_pop_thread_default(context_.get());
}

}  // namespace tarnwick::watch_folders
