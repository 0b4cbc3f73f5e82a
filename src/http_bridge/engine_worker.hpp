// The engine's worker side, private to src/http_bridge: the state of every request and response body, and
// the worker's functions. They are defined by concept:
//   engine.cpp             the worker thread and its task queue; the Engine calls that post to it
//   resource_table.cpp     the per-web-view resource table, and the commands on requests
//   transfer.cpp           setting up one hop's transfer, and what its end means
//   request_body.cpp       handing curl the request body (the page's bytes and a granted file)
//   response_head.cpp      reading the response head: status, headers, cookies
//   redirects.cpp          following a redirect to its next hop
//   response_body.cpp      buffering the response body for the page's reads; the commands on bodies
//   proxy_choice.cpp       which proxy a request goes through, and the desktop's lookup off the worker
//   transfer_failures.cpp  what a failed transfer means to the page, and its line in the log
//   upload_runs.cpp        uploads handed over in batches, up to N on the wire, their events, pause
//   pacing.cpp             the speed limit: one budget of bytes shared by every upload's request body
// Everything here runs on the worker thread, except the queue members marked as guarded and the Mailbox,
// through which the engine's helper threads (file readers, proxy lookups) hand it their news.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "file_grants/file_feed.hpp"
#include "http_bridge/curl_handles.hpp"
#include "http_bridge/engine.hpp"

namespace tarnwick::http_bridge {

struct Exchange;

struct Body {
  std::uint64_t rid = 0, webview = 0;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool ended = false;
  std::optional<std::string> error;  // the transfer failed after the head arrived
  bridge::Reply reader;              // a read waiting for bytes
  bool paused = false;
  std::weak_ptr<Exchange> transfer;  // while bytes may still arrive
  std::string upload_id;             // the response of a queued upload, watched until it is small and whole
};

// Which proxy a hop goes through: the page's, the environment's, or (`ask_desktop`) the desktop's settings,
// looked up off the worker.
struct ProxyChoice {
  std::optional<std::string> proxy;  // none: direct
  std::optional<std::string> no_proxy;
  bool ask_desktop = false;
};

// One request from fetch to the end of its response body, across redirects.
struct Exchange {
  enum class Stage { registered, in_flight, answered };
  std::uint64_t rid = 0, webview = 0;
  std::string origin;
  bridge::Scope scope;          // every redirect target is held to it, as the first URL was
  std::uint64_t jar_epoch = 0;  // the jar's epoch when the request was sent
  std::variant<FetchRequest, LocalResponse> what;
  Stage stage = Stage::registered;
  bridge::Reply send_reply;

  unsigned redirects = 0;
  EasyHandle easy;
  HeaderList header_list;
  // The current hop's response.
  int status = 0;
  HeaderPairs response_headers;
  bool head_done = false;
  std::optional<Url> redirect_to;
  std::optional<std::string> failure;  // decided inside a callback; reported when the transfer ends
  curl_off_t sent = 0;
  // Counts the hops: news from a helper thread about an earlier hop (before a redirect) is ignored.
  std::uint64_t hop = 0;
  // A granted file sent from disk inside the body, opened and read ahead by a reader thread of its own from
  // when the hop starts. The transfer starts once the file opened and matched its stamp.
  std::shared_ptr<file_grants::FileFeed> feed;
  std::uint64_t file_size = 0;
  bool waiting_for_file = false;  // the upload is paused until the reader has bytes again
  ProxyChoice proxy;
  bool proxy_pending = false;   // the desktop's proxy lookup has not answered yet
  std::uint64_t body_read = 0;  // bytes of the whole body handed to curl on this hop
  std::shared_ptr<Body> body;
  char error_buffer[CURL_ERROR_SIZE] = {};  // curl's own account of a failure, for the log
  std::string upload_id;                    // set for a queued upload: its row's id
  std::chrono::steady_clock::time_point progress_told;
  // Paced (a queued upload under a speed limit): bytes it may still hand curl before it asks the shared
  // budget again, and whether it is paused waiting for its turn.
  std::uint64_t paced_grant = 0;
  bool waiting_for_budget = false;

  FetchRequest& request() { return std::get<FetchRequest>(what); }
};

using Resource = std::variant<std::shared_ptr<Exchange>, std::shared_ptr<Body>>;

// Uploads a web view handed over, started in the order given, up to N on the wire at once.
struct UploadRun {
  struct Job {
    std::string id;
    bridge::Json args;
    std::optional<std::string> payload;
  };
  // An upload told started whose outcome is not told yet.
  struct OnWire {
    std::string id;
    std::weak_ptr<Exchange> exchange;
    bridge::Json head;  // its response head, while its body is awaited
  };
  std::string origin;
  bridge::Scope scope;
  std::deque<Job> waiting;
  std::vector<OnWire> on_wire;                  // in the order they started
  bridge::Json events = bridge::Json::array();  // not told yet

  OnWire* find(const std::string& id) {
    for (auto& w : on_wire) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
  void forget(const std::string& id) {
    std::erase_if(on_wire, [&](const OnWire& w) { return w.id == id; });
  }
};

// The speed limit: a token bucket of bytes shared by every upload's request body. Each upload takes its
// bytes a quantum at a time; one that finds the budget empty, or others already waiting, waits its turn in
// `waiting` and is unpaused from the worker's loop once the budget holds a quantum again. Taking turns
// shares the limit evenly among the uploads that have bytes to send.
struct Pacing {
  std::optional<std::uint64_t> bytes_per_second;  // none: no limit
  double budget = 0;                              // bytes
  std::chrono::steady_clock::time_point filled;
  std::deque<std::weak_ptr<Exchange>> waiting;

  std::uint64_t quantum() const;
  double capacity() const;
  void refill(std::chrono::steady_clock::time_point now);
};

struct Engine::Impl {
  // Where helper threads post work for the worker. Closed when the worker begins to shut down: what is posted
  // after that is dropped, so a reader or a lookup that returns late never reaches an engine that is gone.
  struct Mailbox {
    std::mutex lock;
    Impl* engine = nullptr;
    void post(std::function<void(Impl&)> task);
    void close();
  };

  EngineSettings settings;
  CookieJar& jar;
  MultiHandle multi;

  std::mutex queue_lock;
  std::vector<std::function<void()>> tasks;  // guarded by queue_lock
  bool stop_requested = false;               // guarded by queue_lock
  bool worker_gone = false;                  // guarded by queue_lock
  std::thread worker;

  // Worker thread only.
  bool shutting_down = false;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, std::map<std::uint64_t, Resource>> tables;
  // How the latest failed sends failed, per web view, for the page's upload queue to decide on a retry.
  struct Outcome {
    bool transient = false;
    bool body_sent = false;  // every byte of the request body had been handed to the connection
  };
  std::map<std::uint64_t, std::map<std::uint64_t, Outcome>> outcomes;
  std::map<CURL*, std::shared_ptr<Exchange>> active;
  std::map<std::uint64_t, UploadRun> upload_runs;
  int files_at_once = default_files_at_once;
  bool uploads_paused = false;
  Pacing pacing;
  bool told_sending = false;  // what on_sending last heard
  // Uploads that were on the wire when their page went away live on under this view, for the listener alone.
  static constexpr std::uint64_t orphaned_view = std::numeric_limits<std::uint64_t>::max();
  bridge::EventSink events;  // set before the first upload; read on the worker only
  std::chrono::steady_clock::time_point events_told;
  std::shared_ptr<Mailbox> mailbox;
  // Requests whose granted file is being read, watched for a read that stalls.
  std::vector<std::weak_ptr<Exchange>> reading;
  // The desktop's proxy lookups under way, by origin, with the hops waiting for each.
  std::map<std::string, std::vector<std::pair<std::weak_ptr<Exchange>, std::uint64_t>>> proxy_waiters;
  // The desktop's last answers, by origin, for uploads: a change of the desktop's settings counts for them
  // within a few seconds, and at once for every other request.
  struct KnownProxy {
    std::optional<std::string> proxy;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::seconds proxy_answer_life{10};
  std::map<std::string, KnownProxy> proxy_known;

  // The engine whose worker is running on this thread; callbacks only ever run there.
  static thread_local Impl* current;

  // engine.cpp
  Impl(EngineSettings s, CookieJar& j);
  void post(std::function<void()> task);
  void run();

  // resource_table.cpp
  template <class T>
  std::shared_ptr<T> find(std::uint64_t view, std::uint64_t rid) {
    auto t = tables.find(view);
    if (t == tables.end()) return nullptr;
    auto r = t->second.find(rid);
    if (r == t->second.end()) return nullptr;
    auto* p = std::get_if<std::shared_ptr<T>>(&r->second);
    return p ? *p : nullptr;
  }
  void forget(std::uint64_t view, std::uint64_t rid);
  void fail_send(const std::shared_ptr<Exchange>& ex, std::string text, bool transient = false);
  void answer(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<Body>& body, const std::string& url);
  void do_fetch(std::uint64_t view, std::string origin, const bridge::Json& args, std::optional<std::string> payload,
                const bridge::Scope& scope, const bridge::Reply& reply);
  void do_send(std::uint64_t view, std::uint64_t rid, bridge::Reply reply);
  void do_cancel(std::uint64_t view, std::uint64_t rid, const bridge::Reply& reply);
  void do_progress(std::uint64_t view, std::uint64_t rid, const bridge::Reply& reply);
  void do_outcome(std::uint64_t view, std::uint64_t rid, const bridge::Reply& reply);
  void do_clear_cookies(const bridge::Reply& reply);
  void drop_webview(std::uint64_t view);

  // transfer.cpp
  // Sets the hop up; its transfer starts now, or once its file opened and its proxy is known. Returns the
  // failure when it cannot start at all.
  std::optional<std::string> start_hop(const std::shared_ptr<Exchange>& ex);
  void continue_hop(const std::shared_ptr<Exchange>& ex);
  std::optional<std::string> launch_hop(const std::shared_ptr<Exchange>& ex);
  // Ends the transfer with `text`: the send fails, or, when the head had arrived, the body does.
  void abort_transfer(const std::shared_ptr<Exchange>& ex, std::string text);
  void detach(Exchange& ex);
  void collect_finished();
  void finished(const std::shared_ptr<Exchange>& ex, CURLcode result);

  // request_body.cpp
  std::uint64_t body_size(const FetchRequest& req) const;
  static size_t on_read_body(char* buffer, size_t size, size_t count, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent);
  void start_file(const std::shared_ptr<Exchange>& ex, const FileSplice& file);
  // The reader of the hop's file has news: opened, failed, or bytes for a paused upload.
  void file_news(const std::shared_ptr<Exchange>& ex, std::uint64_t hop);
  void fail_stalled_files();

  // response_head.cpp
  static size_t on_header_line(char* data, size_t size, size_t count, void* user);
  bool head_arrived(const std::shared_ptr<Exchange>& ex);

  // redirects.cpp
  void follow_redirect(const std::shared_ptr<Exchange>& ex);

  // upload_runs.cpp
  void do_queue_uploads(std::uint64_t view, std::string origin, const bridge::Json& args,
                        std::optional<std::string> payload, const bridge::Scope& scope, const bridge::Reply& reply);
  void do_cancel_uploads(std::uint64_t view, const bridge::Json& args, const bridge::Reply& reply);
  void orphan_upload(std::uint64_t view, const std::string& id);
  // The web views with a run, for work that may end a run while it goes through them.
  std::vector<std::uint64_t> run_views() const;
  void do_upload_settings(const bridge::Json& args, const bridge::Reply& reply);
  void do_pause_uploads(const bridge::Json& args, const bridge::Reply& reply);
  // Starts held uploads while fewer than N are on the wire. Each is told started at once; its transfer is
  // set up once the current call stack is done, since this may run inside a curl callback.
  void fill_wire(std::uint64_t view);
  void launch_upload(const std::shared_ptr<Exchange>& ex);
  void upload_head(std::uint64_t view, const std::string& id, std::uint64_t rid, bridge::Answer answer);
  void upload_body_changed(const std::shared_ptr<Body>& body);
  // The upload's outcome was told: the next held one starts in its place, told in the same batch.
  void upload_ended(std::uint64_t view, const std::string& id);
  bool any_upload_sending() const;
  // Tells on_sending when "some upload is on the wire" changed since it last heard.
  void tell_sending();
  void upload_progress(Exchange& ex);
  void tell(std::uint64_t view, bridge::Json event);
  // Sends the events gathered since the last time, at most every few tens of ms; `now`: whatever is due.
  void tell_events(bool now);
  bool events_waiting() const;

  // pacing.cpp
  // How many bytes of `room` the upload may hand curl now; 0: it waits for its turn (paused).
  std::size_t paced_room(Exchange& ex, std::size_t room);
  void set_limit(std::optional<std::uint64_t> bits_per_second);
  // Unpauses the uploads whose turn has come; answers how long until the next one's may (none: nobody waits).
  std::optional<std::chrono::milliseconds> serve_pacing();

  // response_body.cpp
  static size_t on_body_bytes(char* data, size_t size, size_t count, void* user);
  void serve_reader(const std::shared_ptr<Body>& body);
  void resume(const std::shared_ptr<Body>& body);
  void do_read_body(std::uint64_t view, std::uint64_t rid, bridge::Reply reply);
  void do_cancel_body(std::uint64_t view, std::uint64_t rid, const bridge::Reply& reply);
  void drop_body(const std::shared_ptr<Body>& body);

  // proxy_choice.cpp
  void ask_desktop_proxy(const std::shared_ptr<Exchange>& ex);
  void desktop_proxy_known(const std::string& origin, const std::optional<std::string>& proxy);
};

// resource_table.cpp
std::string bad_resource(std::uint64_t rid);

// redirects.cpp
bool is_redirect(int status);

// proxy_choice.cpp
ProxyChoice choose_proxy(const FetchRequest& req);
void apply_proxy(CURL* h, const ProxyChoice& choice);

// transfer_failures.cpp
std::string failure_text(CURLcode code, bool answered, const std::string& url);
bool transient_failure(CURLcode code);
// Logs a transfer to `url` that curl ended with `code`: the failure text the page gets, and beside it curl's
// own account (its error buffer, `curl_detail`).
void log_transfer_failure(CURLcode code, bool answered, const Url& url, const char* curl_detail);

}  // namespace tarnwick::http_bridge
