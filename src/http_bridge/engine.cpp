#include "http_bridge/engine.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "http_bridge/curl_handles.hpp"
#include "http_bridge/http_text.hpp"
#include "http_bridge/system_proxy.hpp"

namespace tarnwick::http_bridge {
namespace {

using bridge::Answer;
using bridge::Json;
using bridge::Reply;

std::string bad_resource(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

// Failures before any response arrived that mean "the request did not get through".
bool sending_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return true;
    default:
      return false;
  }
}

// The one place a curl code becomes a text for the page. `answered`: the response head had arrived, so the
// failure happened while the body was streaming.
std::string failure_text(CURLcode code, bool answered, const std::string& url) {
  if (!answered && sending_failure(code)) return failure::sending(url);
  return failure::transport(curl_easy_strerror(code), url);
}

// Failures a later try may get past: the service could not be reached, or the connection broke or timed
// out. Refusals, certificate problems and bad answers are final.
bool transient_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
      return true;
    default:
      return false;
  }
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

std::once_flag curl_ready;

}  // namespace

struct Exchange;

struct Body {
  std::uint64_t rid = 0, webview = 0;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool ended = false;
  std::optional<std::string> error;  // the transfer failed after the head arrived
  Reply reader;                      // a read waiting for bytes
  bool paused = false;
  std::weak_ptr<Exchange> transfer;  // while bytes may still arrive
};

// One request from fetch to the end of its response body, across redirects.
struct Exchange {
  enum class Stage { registered, in_flight, answered };
  std::uint64_t rid = 0, webview = 0;
  std::string origin;
  bridge::Scope scope;  // every redirect target is held to it, as the first URL was
  std::uint64_t jar_epoch = 0;  // the jar's epoch when the request was sent
  std::variant<FetchRequest, LocalResponse> what;
  Stage stage = Stage::registered;
  Reply send_reply;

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
  // A granted file sent from disk inside the body, opened when the hop starts.
  std::optional<file_grants::OpenedFile> file;
  std::uint64_t body_read = 0;  // bytes of the whole body handed to curl on this hop
  std::shared_ptr<Body> body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  FetchRequest& request() { return std::get<FetchRequest>(what); }
};

using Resource = std::variant<std::shared_ptr<Exchange>, std::shared_ptr<Body>>;

struct Engine::Impl {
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

  Impl(EngineSettings s, CookieJar& j) : settings(std::move(s)), jar(j) {
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi.reset(curl_multi_init());
    // As browsers do: a page starting many requests at once (a grid of thumbnails) queues them on a few
    // connections per server instead of opening one each, which small servers answer one thread apiece.
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    worker = std::thread([this] { run(); });
  }

  void post(std::function<void()> task) {
    {
      std::unique_lock guard(queue_lock);
      if (!worker_gone) {
        tasks.push_back(std::move(task));
        guard.unlock();
        curl_multi_wakeup(multi.get());
        return;
      }
    }
    // After the worker ended nothing is in flight any more; the task only answers.
    task();
  }

  void run() {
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
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    shutting_down = true;
    std::vector<std::uint64_t> views;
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

  // ---- resources ----

  template <class T>
  std::shared_ptr<T> find(std::uint64_t view, std::uint64_t rid) {
    auto t = tables.find(view);
    if (t == tables.end()) return nullptr;
    auto r = t->second.find(rid);
    if (r == t->second.end()) return nullptr;
    auto* p = std::get_if<std::shared_ptr<T>>(&r->second);
    return p ? *p : nullptr;
  }

  void forget(std::uint64_t view, std::uint64_t rid) {
    auto t = tables.find(view);
    if (t == tables.end()) return;
    t->second.erase(rid);
    if (t->second.empty()) tables.erase(t);
  }

  void detach(Exchange& ex) {
    if (!ex.easy) return;
    curl_multi_remove_handle(multi.get(), ex.easy.get());
    active.erase(ex.easy.get());
    ex.easy.reset();
    ex.header_list.reset();
  }

  void fail_send(const std::shared_ptr<Exchange>& ex, std::string text, bool transient = false) {
    if (ex->stage == Exchange::Stage::in_flight) {
      auto& kept = outcomes[ex->webview];
      // Only the latest few are asked about; older ones go.
      while (kept.size() >= 64) kept.erase(kept.begin());
      const auto* req = std::get_if<FetchRequest>(&ex->what);
      const std::uint64_t size = req ? body_size(*req) : 0;
      kept[ex->rid] = Outcome{transient, size > 0 && ex->body_read >= size};
    }
    detach(*ex);
    forget(ex->webview, ex->rid);
    if (auto reply = std::exchange(ex->send_reply, nullptr)) reply(Answer::fail(std::move(text)));
  }

  // ---- commands ----

  void do_fetch(std::uint64_t view, std::string origin, const Json& args, std::optional<std::string> payload,
                const bridge::Scope& scope, const Reply& reply) {
    auto prepared = prepare_fetch(args, std::move(payload), scope);
    if (!prepared) return reply(Answer::fail(prepared.error()));
    auto ex = std::make_shared<Exchange>();
    ex->rid = next_rid++;
    ex->webview = view;
    ex->origin = std::move(origin);
    ex->scope = scope;
    if (auto* r = std::get_if<FetchRequest>(&*prepared)) ex->what = std::move(*r);
    else ex->what = std::get<LocalResponse>(std::move(*prepared));
    tables[view][ex->rid] = ex;
    reply(Answer::ok(ex->rid));
  }

  void do_send(std::uint64_t view, std::uint64_t rid, Reply reply) {
    auto ex = find<Exchange>(view, rid);
    // The cancel handle is taken once: a second send of the same request finds it gone.
    if (!ex || ex->stage != Exchange::Stage::registered) return reply(Answer::fail(failure::canceled));
    if (shutting_down) {
      forget(view, rid);
      return reply(Answer::fail(failure::canceled));
    }
    ex->stage = Exchange::Stage::in_flight;
    ex->send_reply = std::move(reply);
    ex->jar_epoch = jar.epoch();
    if (auto* local = std::get_if<LocalResponse>(&ex->what)) {
      auto body = std::make_shared<Body>();
      body->ended = true;
      if (!local->bytes.empty()) {
        body->buffered = local->bytes.size();
        body->pieces.push_back(std::move(local->bytes));
      }
      ex->status = 200;
      ex->response_headers = {{"content-type", local->content_type}};
      answer(ex, body, local->url);
      return;
    }
    if (auto failure = start_hop(ex)) fail_send(ex, *failure);
  }

  void do_read_body(std::uint64_t view, std::uint64_t rid, Reply reply) {
    auto body = find<Body>(view, rid);
    if (!body) return reply(Answer::fail(bad_resource(rid)));
    if (body->reader) return reply(Answer::fail("the body of resource " + std::to_string(rid) + " is already being read"));
    body->reader = std::move(reply);
    serve_reader(body);
  }

  void do_cancel(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
    if (auto ex = find<Exchange>(view, rid)) fail_send(ex, failure::canceled);
    reply(Answer::ok(nullptr));
  }

  void do_cancel_body(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
    if (auto body = find<Body>(view, rid)) drop_body(body);
    reply(Answer::ok(nullptr));
  }

  void do_progress(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
    auto ex = find<Exchange>(view, rid);
    if (!ex) return reply(Answer::fail(bad_resource(rid)));
    std::size_t total = 0;
    if (auto* r = std::get_if<FetchRequest>(&ex->what)) total = body_size(*r);
    reply(Answer::ok(Json{{"sent", static_cast<std::uint64_t>(ex->sent)}, {"total", total}}));
  }

  void do_clear_cookies(const Reply& reply) {
    jar.clear();
    reply(Answer::ok(nullptr));
  }

  void drop_body(const std::shared_ptr<Body>& body) {
    forget(body->webview, body->rid);
    if (auto ex = body->transfer.lock()) {
      detach(*ex);
      ex->body.reset();
    }
    body->transfer.reset();
    body->pieces.clear();
    body->buffered = 0;
    if (auto reader = std::exchange(body->reader, nullptr)) reader(Answer::raw(std::string(1, '\x01')));
  }

  void do_outcome(std::uint64_t view, std::uint64_t rid, const Reply& reply) {
    auto t = outcomes.find(view);
    if (t == outcomes.end() || !t->second.contains(rid)) return reply(Answer::fail(bad_resource(rid)));
    const Outcome o = t->second[rid];
    t->second.erase(rid);
    reply(Answer::ok(Json{{"transient", o.transient}, {"bodySent", o.body_sent}}));
  }

  void drop_webview(std::uint64_t view) {
    outcomes.erase(view);
    auto t = tables.find(view);
    if (t == tables.end()) return;
    auto table = std::move(t->second);
    tables.erase(t);
    for (auto& [rid, resource] : table) {
      if (auto* ex = std::get_if<std::shared_ptr<Exchange>>(&resource)) {
        fail_send(*ex, failure::canceled);
      } else {
        drop_body(std::get<std::shared_ptr<Body>>(resource));
      }
    }
  }

  // ---- bodies ----

  void serve_reader(const std::shared_ptr<Body>& body) {
    if (!body->reader) return;
    if (body->buffered > 0) {
      std::string chunk;
      chunk.reserve(body->buffered + 1);
      for (auto& piece : body->pieces) chunk += piece;
      body->pieces.clear();
      body->buffered = 0;
      chunk += '\0';
      auto reader = std::exchange(body->reader, nullptr);
      reader(Answer::raw(std::move(chunk)));
      resume(body);
      return;
    }
    if (!body->ended) return;
    forget(body->webview, body->rid);
    auto reader = std::exchange(body->reader, nullptr);
    if (body->error) reader(Answer::fail(*body->error));
    else reader(Answer::raw(std::string(1, '\x01')));
  }

  // Never called from inside a curl callback: a body is only paused by its write callback, and a paused
  // transfer delivers nothing until it is resumed here.
  void resume(const std::shared_ptr<Body>& body) {
    if (!body->paused || body->buffered >= settings.body_buffer_limit) return;
    body->paused = false;
    if (auto ex = body->transfer.lock(); ex && ex->easy) curl_easy_pause(ex->easy.get(), CURLPAUSE_CONT);
  }

  // ---- transfers ----

  std::optional<std::string> start_hop(const std::shared_ptr<Exchange>& ex) {
    FetchRequest& req = ex->request();
    ex->status = 0;
    ex->response_headers.clear();
    ex->head_done = false;
    ex->redirect_to.reset();
    ex->sent = 0;
    ex->body_read = 0;
    ex->file.reset();
    if (req.file) {
      // Checked as late as possible: nothing is sent for a file that changed or went away.
      auto opened = settings.grants ? settings.grants->open(req.file->grant)
                                    : std::unexpected(file_grants::GrantError::unknown);
      if (!opened) return file_grants::error_text(opened.error());
      ex->file = std::move(*opened);
    }

    EasyHandle easy(curl_easy_init());
    if (!easy) return failure::sending(req.url.href());
    CURL* h = easy.get();
    const std::string target = req.url.without_fragment();
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PRIVATE, ex.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->error_buffer);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
    // Bodies go to the page as the server sent them.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, ex.get());
    if (req.connect_timeout_ms) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, *req.connect_timeout_ms);

    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.body || req.file) {
      // Bodies are handed over piece by piece and cannot be rewound: libcurl would otherwise send a body
      // again on its own when a reused connection closes unanswered, and an upload the service had stored
      // would be stored twice. Such a failure goes back to the page, whose queue decides.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size(req)));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::on_read_body);
      curl_easy_setopt(h, CURLOPT_READDATA, ex.get());
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    set_proxy(h, req);

    HeaderList list;
    auto has = [&](std::string_view name) {
      for (auto& [n, v] : req.headers) {
        if (n == name) return true;
      }
      return false;
    };
    bool ok = true;
    for (auto& [name, value] : req.headers) {
      // "name;" is how curl is told to send a header with an empty value.
      ok = ok && append_header(list, value.empty() ? name + ";" : name + ": " + value);
    }
    // Headers curl would otherwise add on its own.
    if (!has("content-type")) ok = ok && append_header(list, "Content-Type:");
    ok = ok && append_header(list, "Expect:");
    if (!req.body && !req.file && (req.method == "POST" || req.method == "PUT")) ok = ok && append_header(list, "Content-Length: 0");
    if (has("range")) ok = ok && append_header(list, "Accept-Encoding: identity");
    if (!has("user-agent")) ok = ok && append_header(list, "User-Agent: " + settings.user_agent);
    ok = ok && append_header(list, "Origin: " + ex->origin);
    if (!has("accept")) ok = ok && append_header(list, "Accept: */*");
    if (auto cookie = jar.header_for(req.url)) ok = ok && append_header(list, "Cookie: " + *cookie);
    if (!ok) return failure::sending(req.url.href());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return failure::sending(req.url.href());
    ex->easy = std::move(easy);
    ex->header_list = std::move(list);
    active[h] = ex;
    return std::nullopt;
  }

  static void set_proxy(CURL* h, const FetchRequest& req) {
    const bool https = req.url.scheme == "https";
    std::optional<std::string> proxy, no_proxy;
    if (req.proxy) {
      proxy = https ? req.proxy->https : req.proxy->http;
      if (!proxy) proxy = req.proxy->all;
      no_proxy = req.proxy->no_proxy;
    } else if (!std::getenv("REQUEST_METHOD")) {
      // Upper case first, as for every variable here; libcurl on its own would skip HTTP_PROXY.
      proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
      if (!proxy) proxy = env("ALL_PROXY", "all_proxy");
      no_proxy = env("NO_PROXY", "no_proxy");
      // The variables win; the desktop's settings count where they name no proxy.
      if (!proxy) proxy = system_proxy_for(req.url);
    }
    // An empty proxy turns off libcurl's own reading of the environment. Inside a CGI-style environment
    // (REQUEST_METHOD set) HTTP_PROXY may come from a request header, so no proxy is used at all.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      auto ex = it->second;
      detach(*ex);
      finished(ex, result);
    }
  }

  void finished(const std::shared_ptr<Exchange>& ex, CURLcode result) {
    if (ex->failure) return fail_send(ex, *ex->failure);
    if (ex->redirect_to) return follow_redirect(ex);
    if (ex->stage == Exchange::Stage::answered) {
      auto body = std::move(ex->body);
      if (!body) return;
      body->ended = true;
      body->transfer.reset();
      if (result != CURLE_OK) body->error = failure_text(result, true, ex->request().url.href());
      serve_reader(body);
      return;
    }
    if (ex->stage == Exchange::Stage::in_flight) {
      fail_send(ex,
                result == CURLE_OK ? failure::sending(ex->request().url.href())
                                   : failure_text(result, false, ex->request().url.href()),
                transient_failure(result));
    }
  }

  void follow_redirect(const std::shared_ptr<Exchange>& ex) {
    FetchRequest& req = ex->request();
    Url target = std::move(*ex->redirect_to);
    ex->redirect_to.reset();
    ++ex->redirects;
    const int status = ex->status;
    if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.reset();
      req.file.reset();
      std::erase_if(req.headers, [](const auto& h) {
        return h.first == "content-type" || h.first == "content-encoding" || h.first == "content-language" ||
               h.first == "content-location";
      });
    }
    if (target.host != req.url.host || target.effective_port() != req.url.effective_port()) {
      // Credentials meant for one server are not handed to another.
      std::erase_if(req.headers, [](const auto& h) {
        return h.first == "authorization" || h.first == "cookie" || h.first == "proxy-authorization" ||
               h.first == "www-authenticate";
      });
    }
    req.url = std::move(target);
    if (auto failure = start_hop(ex)) fail_send(ex, *failure);
  }

  // The response head is complete. Returns false to abort the transfer (the reason is in ex.failure).
  bool head_arrived(const std::shared_ptr<Exchange>& ex) {
    FetchRequest& req = ex->request();
    std::vector<std::string> cookies;
    std::optional<std::string> location;
    for (auto& [name, value] : ex->response_headers) {
      if (name == "set-cookie") cookies.push_back(value);
      else if (name == "location" && !location) location = value;
    }
    if (!cookies.empty()) jar.store_answer(ex->jar_epoch, req.url, cookies);

    if (is_redirect(ex->status) && location && req.max_redirections > 0) {
      auto target = resolve_url(req.url, *location);
      if (target && target->special()) {
        if (ex->redirects >= req.max_redirections) {
          ex->failure = failure::redirect(req.url.href());
          return false;
        }
        if (!target->fragment) target->fragment = req.url.fragment;
        // Nothing is sent to a hop outside the scope; the transfer of this answer ends here.
        if (auto refusal = refuse_destination(*target, ex->scope)) {
          ex->failure = std::move(*refusal);
          return false;
        }
        ex->redirect_to = std::move(*target);
        return true;
      }
    }
    for (auto& [name, value] : ex->response_headers) {
      for (const std::string* text : {&name, &value}) {
        if (auto error = utf8_error(*text)) {
          ex->failure = std::move(*error);
          return false;
        }
      }
    }
    auto body = std::make_shared<Body>();
    body->transfer = ex;
    ex->body = body;
    answer(ex, body, req.url.href());
    return true;
  }

  void answer(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<Body>& body, const std::string& url) {
    body->rid = next_rid++;
    body->webview = ex->webview;
    forget(ex->webview, ex->rid);
    tables[ex->webview][body->rid] = body;
    ex->stage = Exchange::Stage::answered;
    Json headers = Json::array();
    for (auto& [name, value] : ex->response_headers) headers.push_back(Json::array({name, value}));
    Json response = {
        {"status", ex->status},
        {"statusText", std::string(reason_phrase(ex->status))},
        {"headers", std::move(headers)},
        {"url", url},
        {"rid", body->rid},
    };
    if (auto reply = std::exchange(ex->send_reply, nullptr)) reply(Answer::ok(std::move(response)));
  }

  // ---- libcurl callbacks (worker thread, inside curl_multi_perform) ----

  static size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t total = size * count;
    HeadLine head = parse_head_line(std::string_view(data, total));
    if (head.kind == HeadLine::Kind::status) {
      ex->status = head.status;
      ex->response_headers.clear();
      ex->head_done = false;
    } else if (head.kind == HeadLine::Kind::end) {
      if (ex->head_done || (ex->status >= 100 && ex->status < 200)) return total;
      ex->head_done = true;
      Impl* self = current;
      auto it = self->active.find(ex->easy.get());
      if (it == self->active.end()) return total;
      if (!self->head_arrived(it->second)) return 0;
    } else if (ex->head_done) {
      // Trailers after a chunked body are not part of the response the page sees.
    } else if (head.kind == HeadLine::Kind::continuation && !ex->response_headers.empty()) {
      ex->response_headers.back().second += " " + head.value;
    } else if (head.kind == HeadLine::Kind::field) {
      ex->response_headers.emplace_back(std::move(head.name), std::move(head.value));
    }
    return total;
  }

  static size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t total = size * count;
    if (ex->redirect_to || !ex->body) return total;  // a redirect's own body is not wanted
    Body& body = *ex->body;
    Impl* self = current;
    if (body.buffered >= self->settings.body_buffer_limit) {
      // The page reads slower than the network delivers: hold the transfer until it catches up.
      body.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    body.pieces.emplace_back(data, total);
    body.buffered += total;
    self->serve_reader(ex->body);
    return total;
  }

  // The whole request body's size: the page's bytes plus a granted file's.
  std::uint64_t body_size(const FetchRequest& req) const {
    std::uint64_t size = req.body ? req.body->size() : 0;
    if (req.file && settings.grants) {
      if (auto grant = settings.grants->find(req.file->grant)) size += grant->stamp.size;
    }
    return size;
  }

  // Hands curl the next piece of a request body: the page's bytes up to the splice point, a granted file
  // read from disk, then the page's remaining bytes (without a file: the page's bytes). A file that turns out shorter than
  // when it was chosen, or that changed while it was read, ends the transfer: the service never gets a
  // mix of old and new bytes.
  static size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const FetchRequest& req = ex->request();
    const std::string_view page = req.body ? std::string_view(*req.body) : std::string_view();
    const std::uint64_t at = req.file ? req.file->at : page.size();
    const std::uint64_t file_size = ex->file ? ex->file->size() : 0;
    const std::uint64_t pos = ex->body_read;
    const size_t room = size * count;
    size_t given = 0;
    if (pos < at) {
      given = static_cast<size_t>(std::min<std::uint64_t>(room, at - pos));
      std::memcpy(buffer, page.data() + pos, given);
    } else if (pos < at + file_size) {
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(room, at + file_size - pos));
      ssize_t got;
      do {
        got = ::pread(ex->file->fd(), buffer, want, static_cast<off_t>(pos - at));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        ex->failure = file_grants::error_text(got == 0 ? file_grants::GrantError::changed
                                                       : file_grants::GrantError::not_found);
        return CURL_READFUNC_ABORT;
      }
      given = static_cast<size_t>(got);
      if (pos + given == at + file_size) {
        auto grant = current->settings.grants->find(req.file->grant);
        if (!grant || file_grants::check_stamp(ex->file->fd(), grant->stamp)) {
          ex->failure = file_grants::error_text(file_grants::GrantError::changed);
          return CURL_READFUNC_ABORT;
        }
      }
    } else {
      const std::uint64_t tail = pos - file_size;
      given = static_cast<size_t>(std::min<std::uint64_t>(room, page.size() - tail));
      std::memcpy(buffer, page.data() + tail, given);
    }
    ex->body_read += given;
    return given;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    static_cast<Exchange*>(user)->sent = sent;
    return 0;
  }

  // The engine whose worker is running on this thread; callbacks only ever run there.
  static thread_local Impl* current;
};

thread_local Engine::Impl* Engine::Impl::current = nullptr;

Engine::Engine(EngineSettings settings, CookieJar& jar) : impl_(std::make_unique<Impl>(std::move(settings), jar)) {}

Engine::~Engine() { stop(); }

void Engine::fetch(std::uint64_t webview, std::string origin, bridge::Json args, std::optional<std::string> payload,
                   bridge::Scope scope, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, origin = std::move(origin), args = std::move(args), payload = std::move(payload),
              scope = std::move(scope), reply = std::move(reply)]() mutable {
    impl->do_fetch(webview, std::move(origin), args, std::move(payload), scope, reply);
  });
}

void Engine::send(std::uint64_t webview, std::uint64_t rid, bridge::Reply reply) {
  Impl* impl = impl_.get();
  impl->post([impl, webview, rid, reply = std::move(reply)]() mutable { impl->do_send(webview, rid, std::move(reply)); });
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

void Engine::drop_webview(std::uint64_t webview) {
  Impl* impl = impl_.get();
  impl->post([impl, webview] { impl->drop_webview(webview); });
}

void Engine::stop() {
  {
    std::lock_guard guard(impl_->queue_lock);
    if (impl_->stop_requested) return;
    impl_->stop_requested = true;
  }
  curl_multi_wakeup(impl_->multi.get());
  if (impl_->worker.joinable()) impl_->worker.join();
}

}  // namespace tarnwick::http_bridge
