// Shared pieces of the HTTP bridge tests: a real HTTP server on 127.0.0.1 (started once per executable), a
// bare socket server for answers no well-behaved server library would write, and a way to call the bridge
// module the way the shell does and wait for its answer.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"

namespace tarnwick::http_bridge::testing {

using bridge::Answer;
using bridge::Json;

// The loopback server every module test talks to; see support.cpp for its routes.
class LoopbackServer : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static int port();
  static std::string url(const std::string& path);  // "http://localhost:<port><path>"
  // How many requests reached the server so far.
  static int hits();
  // The headers of the last request the server saw.
  static httplib::Headers last_headers();
  // Set by the endless body's provider when the client went away.
  static bool endless_reader_gone();
  static bool slow_upload_cut_short();
  // What the last POST to /counted-upload delivered before it ended (whole, or cut short by the client), with
  // the length its head announced; nullopt until one ended. Forgotten by forget_counted_upload().
  struct CountedUpload {
    std::string body;
    std::size_t announced = 0;
  };
  static std::optional<CountedUpload> counted_upload();
  static void forget_counted_upload();
  // The most requests "/one-at-a-time" answered at the same moment since the last call.
  static int most_at_once();
  // Every POST to "/stored-upload?id=..." that ended, in the order they ended: its id, the bytes it
  // delivered and the length its head announced. The route reads at about 6 MiB a second and answers the
  // count; a body cut short is what a service would throw away.
  struct StoredUpload {
    std::string id;
    std::size_t got = 0;
    std::size_t announced = 0;
    bool whole() const { return got == announced; }
  };
  static std::vector<StoredUpload> stored_uploads();
  static void forget_stored_uploads();
};

// Accepts connections on 127.0.0.1 and answers each with whatever `respond` returns for the request head
// (request line and headers), then closes the connection.
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string& head)> respond);
  ~RawServer();
  int port() const { return port_; }
  std::vector<std::string> heads() const;

 private:
  void serve();
  std::function<std::string(const std::string&)> respond_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> heads_;
};

// Calls module commands as the shell would: from "the main thread", answers arriving from anywhere.
class BridgeClient {
 public:
  explicit BridgeClient(std::shared_ptr<bridge::Module> module, std::uint64_t webview = 1,
                        std::string origin = "tarnwick://localhost");

  Answer call(const std::string& command, Json args, std::optional<std::string> payload = std::nullopt);
  std::future<Answer> start(const std::string& command, Json args, std::optional<std::string> payload = std::nullopt);

  struct Response {
    Json head;         // the BridgeResponse
    std::string body;  // every body chunk, joined
    int reads = 0;     // fetch_read_body calls, the last (end) one included
  };
  // fetch + fetch_send + reading the whole body; the failure text of whichever step failed.
  std::expected<Response, std::string> fetch(Json config, std::optional<std::string> payload = std::nullopt);

  bridge::Scope scope;
  bridge::Caller caller;
  std::shared_ptr<bridge::Module> module;
};

// Header pairs as the page sends them: a list of [name, value] lists.
Json pairs(std::initializer_list<std::pair<std::string, std::string>> list);

// A clientConfig for `url` with the given method and header pairs.
Json config(const std::string& method, const std::string& url, Json headers = Json::array());

// The value of the first response header pair named `name` ("" when absent).
std::string header(const Json& head, const std::string& name);
int count_headers(const Json& head, const std::string& name);

}  // namespace tarnwick::http_bridge::testing
