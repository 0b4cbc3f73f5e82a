#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::http_bridge::testing {
namespace {

std::unique_ptr<httplib::Server> server;
std::thread server_thread;
int server_port = 0;
std::atomic<int> hit_count{0};
std::mutex headers_lock;
httplib::Headers seen_headers;
std::atomic<bool> endless_gone{false};
std::atomic<bool> upload_cut{false};
std::mutex counted_lock;
std::optional<LoopbackServer::CountedUpload> counted;
std::atomic<int> one_at_a_time_now{0};
std::atomic<int> one_at_a_time_most{0};
std::mutex stored_lock;
std::vector<LoopbackServer::StoredUpload> stored;

Json echo(const httplib::Request& req, const std::string& body) {
  Json headers = Json::array();
  for (auto& [name, value] : req.headers) {
    // cpp-httplib adds these itself; they did not come from the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.push_back(Json::array({lower, value}));
  }
  // cpp-httplib takes multipart bodies apart into their parts.
  Json parts = Json::object();
  for (auto& [name, file] : req.files) parts[name] = file.content;
  return {{"method", req.method},
          {"path", req.path},
          {"headers", headers},
          {"bodySize", body.size()},
          {"body", body.size() <= 65536 ? body : std::string()},
          {"parts", parts}};
}

void add_routes(httplib::Server& s) {
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    ++hit_count;
    std::lock_guard guard(headers_lock);
    seen_headers = req.headers;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto echo_handler = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(echo(req, req.body).dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  };
  s.Get("/echo", echo_handler);
  s.Post("/echo", echo_handler);
  s.Put("/echo", echo_handler);
  s.Patch("/echo", echo_handler);
  s.Delete("/echo", echo_handler);
  s.Options("/echo", echo_handler);

  s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc123; Path=/; HttpOnly");
    res.set_header("Set-Cookie", "theme=dark; Path=/");
    res.set_content("{}", "application/json");
  });
  s.Get("/no-content", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nothing here", "text/plain");
  });
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n > 0)
      res.set_redirect("/chain/" + std::to_string(n - 1));
    else
      res.set_content("end of chain", "text/plain");
  });
  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    int code = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
    res.set_redirect(req.get_param_value("to"), code);
  };
  s.Get("/redirect", redirect);
  s.Post("/redirect", redirect);

  s.Post("/slow-upload", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    size_t expected =
        std::stoul(req.has_header("Content-Length") ? req.get_header_value("Content-Length") : std::string("0"));
    size_t got = 0;
    // About 2.5 MiB a second: slow enough to cancel mid-way, quick to drain what the socket buffered.
    size_t next_pause = 0;
    read([&](const char*, size_t length) {
      got += length;
      if (got >= next_pause) {
        next_pause += 128 * 1024;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return true;
    });
    if (got < expected) upload_cut = true;
    res.set_content(std::to_string(got), "text/plain");
  });

  s.Post("/stored-upload", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    LoopbackServer::StoredUpload seen;
    seen.id = req.get_param_value("id");
    seen.announced = std::stoul(req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "0");
    size_t next_pause = 0;
    read([&](const char*, size_t length) {
      seen.got += length;
      if (seen.got >= next_pause) {
        next_pause += 128 * 1024;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return true;
    });
    res.set_content(std::to_string(seen.got), "text/plain");
    std::lock_guard guard(stored_lock);
    stored.push_back(std::move(seen));
  });
  s.Post("/counted-upload",
         [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
           LoopbackServer::CountedUpload seen;
           seen.announced = std::stoul(req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "0");
           read([&](const char* data, size_t length) {
             seen.body.append(data, length);
             return true;
           });
           res.set_content(std::to_string(seen.body.size()), "text/plain");
           std::lock_guard guard(counted_lock);
           counted = std::move(seen);
         });

  s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    endless_gone = false;
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      if (!sink.is_writable() || !sink.write(block.data(), block.size())) {
        endless_gone = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
  });
  auto close_mid_body = [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // promised 1 MiB, delivers 64 KiB, then hangs up
      static const std::string block(64 * 1024, 'y');
      sink.write(block.data(), block.size());
      return true;
    });
  };
  s.Get("/close-mid-body", close_mid_body);
  s.Post("/close-mid-body", close_mid_body);
  auto bytes = [](const httplib::Request& req, httplib::Response& res) {
    size_t n = std::stoul(req.matches[1]);
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i % 251);
    res.set_content(body, "application/octet-stream");
  };
  s.Get(R"(/bytes/(\d+))", bytes);
  s.Post(R"(/bytes/(\d+))", bytes);
  // 256 KiB of text, 64 KiB every 150 ms: the answer is still arriving well after its head.
  s.Post("/slow-answer", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'a');
      if (offset >= 4 * block.size()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return sink.write(block.data(), block.size());
    });
  });
  // Counts the requests it is answering at the same moment; each takes a little while.
  s.Post("/one-at-a-time", [](const httplib::Request& req, httplib::Response& res) {
    const int now = ++one_at_a_time_now;
    int most = one_at_a_time_most;
    while (now > most && !one_at_a_time_most.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    --one_at_a_time_now;
    res.set_content(req.body, "text/plain");
  });
}

}  // namespace

void LoopbackServer::SetUp() {
  server = std::make_unique<httplib::Server>();
  add_routes(*server);
  server->set_payload_max_length(64u << 20);
  // Binding before the thread starts means the port is known here and can be checked on the test's
  // own thread.
  server_port = server->bind_to_any_port("127.0.0.1");
  ASSERT_GT(server_port, 0);
  server_thread = std::thread([] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::TearDown() {
  // stop() makes listen_after_bind return so that the join can finish. The server is destroyed
  // only after that, since the thread still uses it until then.
  server->stop();
  server_thread.join();
  server.reset();
}

int LoopbackServer::port() { return server_port; }
std::string LoopbackServer::url(const std::string& path) {
  return "http://localhost:" + std::to_string(server_port) + path;
}
int LoopbackServer::hits() { return hit_count; }
httplib::Headers LoopbackServer::last_headers() {
  std::lock_guard guard(headers_lock);
  return seen_headers;
}
bool LoopbackServer::endless_reader_gone() { return endless_gone; }
bool LoopbackServer::slow_upload_cut_short() { return upload_cut; }
std::optional<LoopbackServer::CountedUpload> LoopbackServer::counted_upload() {
  std::lock_guard guard(counted_lock);
  return counted;
}
void LoopbackServer::forget_counted_upload() {
  std::lock_guard guard(counted_lock);
  counted.reset();
}
int LoopbackServer::most_at_once() { return one_at_a_time_most.exchange(0); }
std::vector<LoopbackServer::StoredUpload> LoopbackServer::stored_uploads() {
  std::lock_guard guard(stored_lock);
  return stored;
}
void LoopbackServer::forget_stored_uploads() {
  std::lock_guard guard(stored_lock);
  stored.clear();
}

// ---- RawServer ----

RawServer::RawServer(std::function<std::string(const std::string&)> respond) : respond_(std::move(respond)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int error = errno;
    ::close(listener_);
    throw std::system_error(error, std::generic_category(), "listening on the loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The thread notices the flag within 50 ms when idle, or after finishing its current connection.
// The socket is closed after the join so that the loop never polls a closed descriptor.
RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard guard(lock_);
  return heads_;
}

// Handles one connection at a time and one request on each, then closes it.
void RawServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout brings the loop back to check stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the head and doesn't wait for a body, though body bytes
    // that arrive in the same read stay in `head`.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      // A client that stays silent for two seconds ends the reading, and the partial head is still
      // recorded and answered.
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the answer is sent, so a test that has its response can already find the
      // request in heads().
      std::lock_guard guard(lock_);
      heads_.push_back(head);
    }
    std::string answer = respond_(head);
    size_t off = 0;
    while (off < answer.size()) {
      // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a signal that would end the test process.
      ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// ---- BridgeClient ----

BridgeClient::BridgeClient(std::shared_ptr<bridge::Module> m, std::uint64_t webview, std::string origin)
    : module(std::move(m)) {
  scope.allow = {"http://localhost:*", "https://app.tarnwick.co/*", "https://*.tarnwick.co/*"};
  caller.webview_id = webview;
  caller.origin = std::move(origin);
  caller.own_page = caller.origin.starts_with("tarnwick:");
}

// Passes one command to the module and returns a future for its answer. The promise and the
// counter are shared with the callback because it may run, even a second time, after this function
// has returned.
std::future<Answer> BridgeClient::start(const std::string& command, Json args, std::optional<std::string> payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bridge::Call call;
  call.name = "plugin:http|" + command;
  call.args = std::move(args);
  call.payload = std::move(payload);
  call.caller = caller;
  auto calls = std::make_shared<std::atomic<int>>(0);
  bool known = module->handle(command, call, scope, [promise, calls](Answer a) {
    // Exactly one answer per call is part of the module's contract.
    EXPECT_EQ(++*calls, 1) << "a call was answered twice";
    // Setting a promise twice throws, so a second answer is only reported by the check above and
    // then dropped.
    if (*calls == 1) promise->set_value(std::move(a));
  });
  // handle() returns false for a command it doesn't know, and the future is then completed here so
  // that the caller doesn't wait in vain.
  if (!known) promise->set_value(Answer::fail("unknown command " + command));
  return future;
}

Answer BridgeClient::call(const std::string& command, Json args, std::optional<std::string> payload) {
  auto future = start(command, std::move(args), std::move(payload));
  // The limit turns a call that is never answered into a test failure instead of a hang.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << command << " got no answer";
    return Answer::fail("no answer");
  }
  return future.get();
}

// Runs a whole request: "fetch" gives an id, "fetch_send" trades it for the response head, and
// "fetch_read_body" is repeated with the id found in that head. The first failure is returned as
// its text.
std::expected<BridgeClient::Response, std::string> BridgeClient::fetch(Json cfg, std::optional<std::string> payload) {
  Answer rid = call("fetch", {{"clientConfig", std::move(cfg)}}, std::move(payload));
  if (rid.failed()) return std::unexpected(rid.failure_text());
  Answer sent = call("fetch_send", {{"rid", rid.value}});
  if (sent.failed()) return std::unexpected(sent.failure_text());
  Response response;
  response.head = sent.value;
  for (;;) {
    Answer chunk = call("fetch_read_body", {{"rid", response.head["rid"]}});
    ++response.reads;
    if (chunk.failed()) return std::unexpected(chunk.failure_text());
    if (chunk.kind != Answer::Kind::bytes || chunk.bytes.empty()) return std::unexpected("not a body chunk");
    // The last byte of a chunk is a marker, not content. A 1 ends the loop without adding
    // anything, while for other values the marker is cut off and the rest appended, so "abc" plus
    // a zero byte adds "abc".
    if (chunk.bytes.back() == '\x01') break;
    response.body.append(chunk.bytes, 0, chunk.bytes.size() - 1);
  }
  return response;
}

Json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  Json out = Json::array();
  // Json::array is spelled out because the library may read nested braces of string pairs as an
  // object, which would lose order and duplicates.
  for (auto& [name, value] : list) out.push_back(Json::array({name, value}));
  return out;
}

Json config(const std::string& method, const std::string& url, Json headers) {
  return {{"method", method}, {"url", url}, {"headers", std::move(headers)}, {"data", nullptr}};
}

// Returns the first match, and the comparison is case-sensitive. An absent header and an empty one
// both give "", so use count_headers to tell them apart.
std::string header(const Json& head, const std::string& name) {
  for (auto& pair : head["headers"]) {
    if (pair[0] == name) return pair[1];
  }
  return "";
}

int count_headers(const Json& head, const std::string& name) {
  int n = 0;
  for (auto& pair : head["headers"]) n += pair[0] == name;
  return n;
}

}  // namespace tarnwick::http_bridge::testing
