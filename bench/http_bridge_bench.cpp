// The HTTP bridge against the curl command line, to the same loopback server in the same run:
//   - a 25 MiB multipart upload (the upload queue's largest file), the module's time over curl's;
//   - a 25 MiB download read through fetch_read_body, over curl's.
// Median of 5 each. Run: build/bench/http_bridge_bench
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http_bridge/http_bridge.hpp"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
constexpr size_t file_size = 25u << 20;
constexpr int rounds = 5;

// Turns the module's callback into a blocking call. The callback holds a reference to the promise
// on this stack frame, so the wait on the last line is what keeps that promise alive until the
// answer arrives. The module has to answer exactly once: with no answer this hangs, and a second
// set_value would throw.
bridge::Answer call(bridge::Module& module, const std::string& command, bridge::Json args,
                    std::optional<std::string> payload = std::nullopt) {
  std::promise<bridge::Answer> answer;
  bridge::Call c;
  c.name = "plugin:http|" + command;
  c.args = std::move(args);
  c.payload = std::move(payload);
  c.caller.webview_id = 1;
  c.caller.origin = "tarnwick://localhost";
  c.caller.own_page = true;
  bridge::Scope scope;
  // The port is picked at run time, hence the wildcard; the URLs built in main use the same host
  // name, localhost.
  scope.allow = {"http://localhost:*"};
  module.handle(command, c, scope, [&](bridge::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

// One request through the module; returns the body size, or exits on failure.
size_t fetch(bridge::Module& module, bridge::Json config, std::optional<std::string> payload) {
  auto rid = call(module, "fetch", {{"clientConfig", std::move(config)}}, std::move(payload));
  // A failed first step is carried over into head, so the single check below covers both calls.
  auto head = rid.failed() ? rid : call(module, "fetch_send", {{"rid", rid.value}});
  if (head.failed()) {
    std::fprintf(stderr, "bridge failed: %s\n", head.failure_text().c_str());
    std::exit(1);
  }
  size_t size = 0;
  for (;;) {
    // Reads under the rid that fetch_send answered with, not the one from fetch.
    auto chunk = call(module, "fetch_read_body", {{"rid", head.value["rid"]}});
    if (chunk.failed() || chunk.bytes.empty()) std::exit(1);
    // The last byte of each chunk is a flag, not body data. A chunk of 8193 bytes ending in
    // another value adds 8192 to the size; one ending in 1 finishes the loop and adds nothing. The
    // empty check above has to come first, since back() needs at least one byte.
    if (chunk.bytes.back() == '\x01') return size;
    size += chunk.bytes.size() - 1;
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's samples keep their order. Five samples give index 2, the
// true middle; an even count would give the upper of the two middle values. Needs at least one
// sample.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// The measured time includes starting a shell and the curl process. With --fail, an HTTP error
// status also gives a non-zero exit and stops the benchmark.
void run_curl(const std::string& args) {
  std::string command = "curl -sS --fail -o /dev/null " + args;
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "curl failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() try {
  std::string file(file_size, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto path = std::filesystem::temp_directory_path() / ("tarnwick-bench-" + std::to_string(getpid()) + ".bin");
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));

  httplib::Server server;
  server.set_payload_max_length(64u << 20);
  size_t last_upload = 0;
  server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    last_upload = req.has_file("file") ? req.get_file_value("file").content.size() : 0;
    res.set_content("{\"ok\":true}", "application/json");
  });
  server.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(file, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://localhost:" + std::to_string(port);

  // The body the page's form data would make: one file part and one text part.
  const std::string boundary = "----tarnwickbench5b1e";
  std::string form = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     file + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"patientId\"\r\n\r\np1\r\n--" + boundary + "--\r\n";

  auto module = http_bridge::make_module("tarnwick://localhost");
  bridge::Json upload = {
      {"method", "POST"},
      {"url", base + "/upload"},
      {"headers",
       bridge::Json::array({bridge::Json::array({"content-type", "multipart/form-data; boundary=" + boundary})})},
      {"data", nullptr}};
  bridge::Json download = {
      {"method", "GET"}, {"url", base + "/download"}, {"headers", bridge::Json::array()}, {"data", nullptr}};

  // Warm both paths once (connections, page cache).
  fetch(*module, upload, form);
  run_curl("-F file=@" + path.string() + " -F patientId=p1 " + base + "/upload");

  std::vector<double> bridge_up, curl_up, bridge_down, curl_down;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    fetch(*module, upload, form);  // the payload is copied in, as the shell hands over its own buffer
    bridge_up.push_back(seconds_since(t));
    if (last_upload != file_size) return std::fprintf(stderr, "upload arrived short\n"), 1;

    t = Clock::now();
    run_curl("-F file=@" + path.string() + " -F patientId=p1 " + base + "/upload");
    curl_up.push_back(seconds_since(t));

    t = Clock::now();
    if (fetch(*module, download, std::nullopt) != file_size) return std::fprintf(stderr, "download short\n"), 1;
    bridge_down.push_back(seconds_since(t));

    t = Clock::now();
    run_curl(base + "/download");
    curl_down.push_back(seconds_since(t));
  }

  const double up_ratio = median(bridge_up) / median(curl_up);
  const double down_ratio = median(bridge_down) / median(curl_down);
  std::printf("25 MiB multipart upload, median of %d: bridge %.0f ms, curl %.0f ms, ratio %.2f (target <= 1.3)\n",
              rounds, median(bridge_up) * 1000, median(curl_up) * 1000, up_ratio);
  std::printf("25 MiB download, median of %d: bridge %.0f ms, curl %.0f ms, ratio %.2f\n", rounds,
              median(bridge_down) * 1000, median(curl_down) * 1000, down_ratio);

  module->on_exit();
  server.stop();
  listener.join();
  std::filesystem::remove(path);
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "http_bridge_bench: %s\n", error.what());
  return 1;
}
