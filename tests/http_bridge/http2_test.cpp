// The uploads' HTTP/2 road: the engine sends several uploads at once over one multiplexed TLS connection
// when the service offers HTTP/2. Debian's nghttpx (package nghttp2-proxy) stands in front of the loopback
// HTTP/1.1 server, with a certificate made for the test and trusted through the engine's CA file setting.
// nghttpx's access log says which client connection (its port) and which protocol carried each request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "http_bridge/http_bridge.hpp"
#include "support.hpp"

extern char** environ;

namespace tarnwick::http_bridge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts `argv` with its output going to `output`; 0 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const bool started = ::posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ) == 0;
  ::posix_spawn_file_actions_destroy(&files);
  return started ? pid : 0;
}

int run(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = spawn(argv, output);
  if (pid == 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// nghttpx with TLS on a port of its own, passing every request on to the loopback server.
class TlsFront {
 public:
  // Empty when it could not be started; `why` says what is missing.
  static std::unique_ptr<TlsFront> start(std::string& why) {
    const auto nghttpx = find_program("nghttpx");
    const auto openssl = find_program("openssl");
    if (!nghttpx || !openssl) {
      why = std::string(!nghttpx ? "nghttpx (Debian package nghttp2-proxy)" : "openssl") +
            " is not installed: the HTTP/2 road is not tested";
      return nullptr;
    }
    auto front = std::unique_ptr<TlsFront>(new TlsFront);
    std::string pattern = (fs::temp_directory_path() / "http2-XXXXXX").string();
    front->dir_ = ::mkdtemp(pattern.data());
    const std::string key = (front->dir_ / "key.pem").string();
    front->cert_ = (front->dir_ / "cert.pem").string();
    const std::string output = (front->dir_ / "output.log").string();
    if (run({openssl->string(), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", front->cert_, "-days", "1", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost", "-batch"},
            output) != 0) {
      why = "openssl could not make a test certificate";
      return nullptr;
    }
    front->port_ = free_port();
    front->log_ = (front->dir_ / "access.log").string();
    const std::vector<std::string> argv = {
        nghttpx->string(),
        "--conf=/dev/null",
        "--frontend=127.0.0.1," + std::to_string(front->port_),
        "--backend=127.0.0.1," + std::to_string(LoopbackServer::port()),
        "--workers=1",
        "--no-ocsp",
        "--accesslog-file=" + front->log_,
        "--accesslog-format=$remote_port $alpn $protocol_version $path $status",
        "--errorlog-file=" + (front->dir_ / "error.log").string(),
        key,
        front->cert_,
    };
    front->pid_ = spawn(argv, output);
    if (front->pid_ == 0) {
      why = "nghttpx could not be started";
      return nullptr;
    }
    for (int i = 0; i < 500 && !accepts(front->port_); ++i) std::this_thread::sleep_for(10ms);
    if (!accepts(front->port_)) {
      why = "nghttpx did not listen";
      return nullptr;
    }
    return front;
  }
  ~TlsFront() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  const std::string& ca_file() const { return cert_; }
  // Each request's line of the access log, split at blanks: client port, ALPN, protocol version, path, status.
  std::vector<std::vector<std::string>> requests() const {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::stringstream words(line);
      std::vector<std::string> fields;
      for (std::string w; words >> w;) fields.push_back(w);
      lines.push_back(std::move(fields));
    }
    return lines;
  }

 private:
  TlsFront() = default;
  fs::path dir_;
  std::string cert_, log_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The upload events the page would get.
class Events {
 public:
  bridge::EventSink sink() {
    return [this](const std::string&, const Json& detail) {
      std::lock_guard guard(lock_);
      for (const auto& e : detail.value("events", Json::array())) heard_.push_back(e);
      changed_.notify_all();
    };
  }
  std::optional<Json> outcome_locked(const std::string& id, const std::string& kind) const {
    for (const auto& e : heard_) {
      if (e["id"] == id && e["kind"] == kind) return e;
    }
    return std::nullopt;
  }
  bool wait_for(const std::vector<std::string>& ids, const std::string& kind, std::chrono::seconds limit = 30s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
      for (const auto& id : ids) {
        if (!outcome_locked(id, kind)) return false;
      }
      return true;
    });
  }
  Json of(const std::string& id, const std::string& kind) const {
    std::lock_guard guard(lock_);
    return outcome_locked(id, kind).value_or(Json());
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Json> heard_;
};

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    front = TlsFront::start(why);
    if (!front) GTEST_SKIP() << why;
    ModuleOptions options;
    options.ca_file = front->ca_file();
    module = make_module("tarnwick://localhost", nullptr, options);
    module->set_event_sink(events.sink());
    client = std::make_unique<BridgeClient>(module);
    client->scope.allow.push_back("https://localhost:*");
  }
  Answer set(int files_at_once, Json limit = nullptr) {
    return client->call("upload_settings", {{"filesAtOnce", files_at_once}, {"limitBitsPerSecond", limit}});
  }
  Answer send(const std::vector<std::pair<std::string, std::string>>& jobs, const std::string& path) {
    Json list = Json::array();
    std::string payload;
    for (const auto& [id, body] : jobs) {
      const std::string target = path + (path.find('?') == std::string::npos ? "" : id);
      list.push_back({{"id", id},
                      {"clientConfig", config("POST", front->url(target), pairs({{"content-type", "text/plain"}}))},
                      {"length", body.size()}});
      payload += body;
    }
    return client->call("upload_send", {{"jobs", list}}, payload);
  }

  Events events;
  std::unique_ptr<TlsFront> front;
  std::shared_ptr<bridge::Module> module;
  std::unique_ptr<BridgeClient> client;
};

TEST_F(Http2Test, SeveralUploadsGoTogetherOverOneMultiplexedConnectionEachBodyWhole) {
  ASSERT_FALSE(set(4).failed());
  LoopbackServer::most_at_once();
  std::vector<std::pair<std::string, std::string>> jobs;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("h" + std::to_string(i));
    std::string body(48 * 1024 + i, '\0');
    for (std::size_t b = 0; b < body.size(); ++b) body[b] = static_cast<char>('a' + (b * 7 + i) % 26);
    jobs.emplace_back(ids.back(), std::move(body));
  }
  ASSERT_FALSE(send(jobs, "/one-at-a-time").failed());
  ASSERT_TRUE(events.wait_for(ids, "done"));
  for (const auto& [id, body] : jobs) {
    const Json done = events.of(id, "done");
    EXPECT_EQ(done["response"]["status"], 200) << id;
    EXPECT_EQ(done["response"]["body"], body) << id << ": the body did not arrive whole";
  }
  EXPECT_EQ(LoopbackServer::most_at_once(), 4) << "the uploads did not go together";
  const auto lines = front->requests();
  ASSERT_EQ(lines.size(), jobs.size());
  std::set<std::string> connections;
  for (const auto& fields : lines) {
    ASSERT_EQ(fields.size(), 5u);
    connections.insert(fields[0]);
    EXPECT_EQ(fields[1], "h2");
    EXPECT_EQ(fields[2], "HTTP/2");
  }
  EXPECT_EQ(connections.size(), 1u) << "the uploads opened connections of their own";
}

TEST_F(Http2Test, PacedAndPausedOverOneConnectionNothingPartialIsStoredAndEachFileOnceAfterResume) {
  LoopbackServer::forget_stored_uploads();
  // 40 Mbit/s: three 2 MiB uploads take more than a second together, so the pause finds them mid-body.
  ASSERT_FALSE(set(3, 40'000'000).failed());
  std::vector<std::pair<std::string, std::string>> jobs;
  const std::vector<std::string> ids = {"s1", "s2", "s3"};
  jobs.reserve(ids.size());
  for (const auto& id : ids) jobs.emplace_back(id, std::string(2u << 20, id.back()));
  ASSERT_FALSE(send(jobs, "/stored-upload?id=").failed());
  std::this_thread::sleep_for(400ms);
  const Answer paused = client->call("upload_pause", {{"paused", true}});
  ASSERT_FALSE(paused.failed());
  EXPECT_EQ(paused.value, (Json{{"cut", ids}}));
  ASSERT_TRUE(events.wait_for(ids, "failed"));
  for (const auto& id : ids) {
    EXPECT_EQ(events.of(id, "failed")["paused"], true) << id;
    EXPECT_EQ(events.of(id, "failed")["bodySent"], false) << id;
  }
  for (int i = 0; i < 300 && LoopbackServer::stored_uploads().size() < ids.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& u : LoopbackServer::stored_uploads()) EXPECT_FALSE(u.whole()) << u.id << " stored though cut off";

  ASSERT_FALSE(client->call("upload_pause", {{"paused", false}}).failed());
  ASSERT_FALSE(set(3).failed());
  ASSERT_FALSE(send(jobs, "/stored-upload?id=").failed());
  ASSERT_TRUE(events.wait_for(ids, "done"));
  std::map<std::string, int> whole;
  for (const auto& u : LoopbackServer::stored_uploads()) {
    if (u.whole()) ++whole[u.id];
  }
  for (const auto& id : ids) EXPECT_EQ(whole[id], 1) << id;
  std::set<std::string> connections;
  for (const auto& fields : front->requests()) {
    if (fields.size() == 5 && fields[4] == "200") connections.insert(fields[0]);
  }
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::http_bridge::testing
