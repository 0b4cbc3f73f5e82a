// The bridge's HTTP client: one worker thread drives every transfer through one libcurl multi handle and
// owns the per-web-view resource tables (pending requests and response bodies). Every public call only
// queues work for that thread, so the caller (the GTK main thread) never waits on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"
#include "file_grants/access.hpp"
#include "file_grants/grants.hpp"
#include "http_bridge/cookie_jar.hpp"
#include "http_bridge/fetch_request.hpp"
#include "http_bridge/system_proxy.hpp"

namespace tarnwick::http_bridge {

// What an upload run tells the kept upload queue about its rows as they go. Called on the engine's worker
// thread, so it must hand its work elsewhere at once.
class UploadListener {
 public:
  virtual ~UploadListener() = default;
  virtual void upload_started(const std::string& id) = 0;
  // The service answered with `status` (the file is stored when it is 2xx).
  virtual void upload_answered(const std::string& id, int status) = 0;
  // The same, with the size the answer's record says was stored (its "size"), when the answer was read here.
  virtual void upload_answered(const std::string& id, int status, std::optional<std::uint64_t> stored_size) {
    (void)stored_size;
    upload_answered(id, status);
  }
  // No answer came; `body_sent`: the whole body had gone out, so the service may hold the file.
  virtual void upload_unanswered(const std::string& id, bool body_sent) = 0;
};

struct EngineSettings {
  std::string user_agent;                    // "name/version", sent when the page gives none
  std::size_t body_buffer_limit = 4u << 20;  // unread bytes per body before its transfer pauses
  // Files the user chose; a request may send one from disk inside its body.
  std::shared_ptr<file_grants::GrantTable> grants;
  std::shared_ptr<UploadListener> uploads;
  // Response bodies at most this long come back inside an upload's outcome.
  std::size_t small_body_limit = 64u << 10;
  // A granted file whose open or read makes no progress this long fails its request ("File could not be read").
  std::chrono::milliseconds file_stall_limit = file_grants::default_stall_limit;
  // The desktop's proxy for a URL, for requests that neither the page nor the environment names one for. It
  // may block (a PAC file to fetch), so it is called on a thread of its own; empty: always direct.
  std::function<std::optional<std::string>(const Url&)> desktop_proxy = system_proxy_for;
  // Told, on the engine's worker thread, whenever "some upload is on the wire" changes: true from the first
  // upload's start, false once none is (and while uploads are paused). Must hand its work elsewhere at once.
  std::function<void(bool sending)> on_sending;
  // A file of certificate authorities trusted in place of the system's (tests: a certificate made at test
  // time). Empty: the system's store.
  std::string ca_file;
};

// How many uploads are on the wire at once until the page says otherwise ("plugin:http|upload_settings").
inline constexpr int default_files_at_once = 4;
inline constexpr int max_files_at_once = 6;

class Engine {
 public:
  Engine(EngineSettings settings, CookieJar& jar);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Each call answers through `reply` exactly once, from the worker thread.
  // "plugin:http|fetch": checks and registers the request (nothing is sent yet); answers its resource id.
  void fetch(std::uint64_t webview, std::string origin, bridge::Json args, std::optional<std::string> payload,
             bridge::Scope scope, bridge::Reply reply);
  void send(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply);
  void read_body(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply);
  void cancel(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply);
  void cancel_body(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply);
  // {sent, total} bytes of the request body of a registered or in-flight request.
  void progress(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply);
  // {transient, bodySent} of a send that failed: whether a later try may get through, and whether the
  // whole body had gone out (so the service may have stored it without the answer arriving). Asked once.
  void outcome(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply);
  // Empties the cookie jar in turn with the transfers; answers null once it is empty. Responses to requests
  // sent before it put no cookie back.
  void clear_cookies(bridge::Reply reply);

  // "plugin:http|upload_send": uploads made ready by the page, each a fetch's arguments and its share of
  // the payload. They start in the order given, after those queued earlier, up to "filesAtOnce" on the wire
  // at a time; the page hears each one's start, progress and outcome through the event sink ("upload"
  // events).
  void queue_uploads(std::uint64_t webview, std::string origin, bridge::Json args, std::optional<std::string> payload,
                     bridge::Scope scope, bridge::Reply reply);
  // "plugin:http|upload_cancel": drops queued uploads that have not started (all of the web view's when
  // no ids are given); answers {"cancelled": [ids]}. An upload on the wire goes on.
  void cancel_uploads(std::uint64_t webview, bridge::Json args, bridge::Reply reply);
  // "plugin:http|upload_settings" {filesAtOnce: 1..6, limitBitsPerSecond: positive integer | null}: how many
  // uploads go at once, and the pace of all their bytes together; both count at once, for the uploads
  // already going too. Answers null.
  void upload_settings(bridge::Json args, bridge::Reply reply);
  // "plugin:http|upload_pause" {paused}: paused, every upload on the wire is cut off and told as failed with
  // "paused": true, and nothing starts until unpaused. Answers {"cut": [ids]}.
  void pause_uploads(bridge::Json args, bridge::Reply reply);
  // Where upload events go; set before the first upload.
  void set_event_sink(bridge::EventSink sink);

  // Drops everything the web view held; its outstanding calls are answered.
  void drop_webview(std::uint64_t webview);
  // Ends the worker after answering every outstanding call. Blocks; later calls are answered at once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http_bridge
