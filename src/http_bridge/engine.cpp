// The worker thread and its task queue; every Engine call only posts a task to it.
#include "http_bridge/engine.hpp"

#include <algorithm>

#include "http_bridge/engine_worker.hpp"

namespace tarnwick::http_bridge {
namespace {

// Shared by every Engine in the process, because curl_global_init sets up state for the whole
// process.
std::once_flag curl_ready;

}  // namespace

Engine::Impl::Impl(EngineSettings s, CookieJar& j) : settings(std::move(s)), jar(j) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi.reset(curl_multi_init());
  // As browsers do: a page starting many requests at once (a grid of thumbnails) queues them on a few
  // connections per server instead of opening one each, which small servers answer one thread apiece.
  // Uploads on the wire over HTTP/1.1 take one connection each, up to max_files_at_once more, so that
  // the page's own requests (a record looked up, the next listing) never queue behind a run; over HTTP/2
  // the uploads share one connection.
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 6L + max_files_at_once);
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  mailbox = std::make_shared<Mailbox>();
  mailbox->engine = this;
  worker = std::thread([this] { run(); });
}

void Engine::Impl::Mailbox::post(std::function<void(Impl&)> task) {
  std::lock_guard guard(lock);
  if (!engine) return;
  Impl* target = engine;
  target->post([target, task = std::move(task)] { task(*target); });
}

void Engine::Impl::Mailbox::close() {
  std::lock_guard guard(lock);
  engine = nullptr;
}

// Hands a task to the worker or, once the worker has ended, runs it on the calling thread before
// returning.
void Engine::Impl::post(std::function<void()> task) {
  {
    std::unique_lock guard(queue_lock);
    // run() sets worker_gone under this same lock as it takes its last tasks, so a task either
    // lands in that last batch or runs below; none is left in the queue.
    if (!worker_gone) {
      tasks.push_back(std::move(task));
      guard.unlock();
      // libcurl allows this call from another thread. A wakeup sent while the worker is not
      // polling makes its next poll return at once, so the task does not wait out the timeout.
      curl_multi_wakeup(multi.get());
      return;
    }
  }
  // After the worker ended nothing is in flight any more; the task only answers.
  task();
}

void Engine::Impl::run() {
  current = this;
  for (;;) {
    std::vector<std::function<void()>> batch;
    bool stopping;
    {
      std::lock_guard guard(queue_lock);
      batch.swap(tasks);
      stopping = stop_requested;
    }
    for (auto& task : batch) task();
    if (stopping) break;
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    collect_finished();
    tell_events(false);
    fail_stalled_files();
    tell_sending();
    const auto paced = serve_pacing();
    // Woken by new tasks and by the network; files being read are looked at a few times a second, events
    // waiting to be told are told within a few tens of ms, and uploads waiting for the speed limit's budget
    // are let go the moment it has their share.
    int wait_ms = events_waiting() ? 30 : reading.empty() ? 1000 : 250;
    if (paced) wait_ms = std::min(wait_ms, static_cast<int>(paced->count()));
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  mailbox->close();
  shutting_down = true;
  upload_runs.clear();
  pacing.waiting.clear();
  std::vector<std::uint64_t> views;
  views.reserve(tables.size());
  for (auto& [view, table] : tables) views.push_back(view);
  for (auto view : views) drop_webview(view);
  while (!active.empty()) {
    auto ex = active.begin()->second;
    detach(*ex);
  }
  std::vector<std::function<void()>> rest;
  {
    std::lock_guard guard(queue_lock);
    worker_gone = true;
    rest.swap(tasks);
  }
  for (auto& task : rest) task();
}

thread_local Engine::Impl* Engine::Impl::current = nullptr;

Engine::Engine(EngineSettings settings, CookieJar& jar) : impl_(std::make_unique<Impl>(std::move(settings), jar)) {}

Engine::~Engine() { stop(); }

void Engine::fetch(std::uint64_t webview, std::string origin, bridge::Json args, std::optional<std::string> payload,
                   bridge::Scope scope, bridge::Reply reply) {
  Impl* impl = impl_.get();
  // The raw pointer stays valid because the destructor joins the worker before impl_ is freed. The
  // lambda is mutable so that origin and payload can be moved on rather than copied.
  impl->post([impl, webview, origin = std::move(origin), args = std::move(args), payload = std::move(payload),
              scope = std::move(scope), reply = std::move(reply)]() mutable {
    impl->do_fetch(webview, std::move(origin), args, std::move(payload), scope, reply);
  });
}

void Engine::send(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post(
      [impl, webview, rid, reply = std::move(reply)]() mutable { impl->do_send(webview, rid, std::move(reply)); });
}

void Engine::read_body(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post(
      [impl, webview, rid, reply = std::move(reply)]() mutable { impl->do_read_body(webview, rid, std::move(reply)); });
}

void Engine::cancel(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, rid, reply = std::move(reply)] { impl->do_cancel(webview, rid, reply); });
}

void Engine::cancel_body(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, rid, reply = std::move(reply)] { impl->do_cancel_body(webview, rid, reply); });
}

void Engine::outcome(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, rid, reply = std::move(reply)] { impl->do_outcome(webview, rid, reply); });
}

void Engine::progress(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, rid, reply = std::move(reply)] { impl->do_progress(webview, rid, reply); });
}

void Engine::clear_cookies(bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, reply = std::move(reply)] { impl->do_clear_cookies(reply); });
}

void Engine::queue_uploads(std::uint64_t webview, std::string origin, bridge::Json args,
                           std::optional<std::string> payload, bridge::Scope scope, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, origin = std::move(origin), args = std::move(args), payload = std::move(payload),
              scope = std::move(scope), reply = std::move(reply)]() mutable {
    impl->do_queue_uploads(webview, std::move(origin), args, std::move(payload), scope, reply);
  });
}

void Engine::cancel_uploads(std::uint64_t webview, bridge::Json args, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, args = std::move(args), reply = std::move(reply)] {
    impl->do_cancel_uploads(webview, args, reply);
  });
}

void Engine::upload_settings(bridge::Json args, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, args = std::move(args), reply = std::move(reply)] { impl->do_upload_settings(args, reply); });
}

void Engine::pause_uploads(bridge::Json args, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, args = std::move(args), reply = std::move(reply)] { impl->do_pause_uploads(args, reply); });
}

void Engine::set_event_sink(bridge::EventSink sink) {
  Impl* impl = impl_.get();
  impl->post([impl, sink = std::move(sink)]() mutable { impl->events = std::move(sink); });
}

void Engine::drop_webview(std::uint64_t webview) {
  Impl* impl = impl_.get();
  impl->post([impl, webview] { impl->drop_webview(webview); });
}

// Must not be called on the worker thread, for instance from a reply, since a thread cannot join
// itself. Once a stop has been requested, another call returns at once, which lets the destructor
// follow an explicit stop().
void Engine::stop() {
  {
    std::lock_guard guard(impl_->queue_lock);
    if (impl_->stop_requested) return;
    impl_->stop_requested = true;
  }
  // Without this an idle worker would notice the request only when its poll times out.
  curl_multi_wakeup(impl_->multi.get());
  if (impl_->worker.joinable()) impl_->worker.join();
}

}  // namespace tarnwick::http_bridge
