// A bridge call as the page sends it: the body framing, then dispatch through the app's permission set
// to the real modules, which bind the arguments. The input's first byte picks the command name, the
// second says whether a payload is attached, the rest is the body. "plugin:http|fetch_send" is left out;
// the uploads of "plugin:http|upload_send" go to a sink of the target's own on 127.0.0.1 (their URL is
// replaced and any proxy of theirs dropped), so nothing else on the network is reached. One file is
// granted under the id "g1", for uploads, head reads and kept queue rows to name; the upload queue keeps
// its database in the scratch folder, and the watched folders theirs in it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "bridge/call_body.hpp"
#include "context/context.hpp"
#include "file_grants/folder_walk.hpp"
#include "file_grants/module.hpp"
#include "fuzz_support.hpp"
#include "http_bridge/http_bridge.hpp"
#include "keychain/keychain.hpp"
#include "stores/stores.hpp"
#include "upload_queue/upload_queue.hpp"
#include "watch_folders/watch_folders.hpp"

using namespace tarnwick;
using bridge::Answer;

namespace {

constexpr std::array<const char*, 50> names = {
    "get_credentials",
    "store_credentials",
    "delete_credentials",
    "unknown_command",
    "plugin:http|fetch",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body",
    "plugin:http|fetch_progress",
    "plugin:http|clear_cookies",
    "plugin:http|unknown",
    "plugin:store|load",
    "plugin:store|get_store",
    "plugin:store|get",
    "plugin:store|set",
    "plugin:store|has",
    "plugin:store|delete",
    "plugin:store|clear",
    "plugin:store|reset",
    "plugin:store|keys",
    "plugin:store|values",
    "plugin:store|entries",
    "plugin:store|length",
    "plugin:store|reload",
    "plugin:store|save",
    "plugin:file_grants|dicom_facts",
    "plugin:upload_queue|remove",
    "plugin:window|close",
    "plugin:event|listen",
    "plugin:app|version",
    "plugin:menu|new",
    "plugin:nope|x",
    "plugin:",
    "plugin:store",
    "plugin:store|",
    "plugin:|load",
    "plugin:http|fetch_outcome",
    "plugin:file_grants|check",
    "plugin:http|upload_send",
    "plugin:http|upload_cancel",
    "plugin:upload_queue|load",
    "plugin:upload_queue|add",
    "plugin:upload_queue|set",
    "plugin:upload_queue|unknown",
    "plugin:watch_folders|session",
    "plugin:watch_folders|list",
    "plugin:watch_folders|add",
    "plugin:watch_folders|remove",
    "plugin:watch_folders|ignore",
    "plugin:watch_folders|unknown",
};

// Answers every request on 127.0.0.1 with a small 200 after a look at what came, then hangs up.
class UploadSink {
 public:
  UploadSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(listener_, 64) == 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    url_ = "http://localhost:" + std::to_string(ntohs(addr.sin_port)) + "/upload";
    // Left running until the process ends.
    std::thread([fd = listener_] { serve(fd); }).detach();
  }
  const std::string& url() const { return url_; }

 private:
  static void serve(int listener) {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      char buffer[64 * 1024];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || ::read(fd, buffer, sizeof buffer) <= 0) break;
      }
      static constexpr std::string_view answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  int listener_ = -1;
  std::string url_;
};

const UploadSink& sink() {
  static UploadSink one;
  return one;
}

// The uploads of a batch go to the sink, whatever URL and proxy the input gave them.
void send_uploads_to_the_sink(bridge::Json& args) {
  if (!args.contains("jobs") || !args["jobs"].is_array()) return;
  for (auto& job : args["jobs"]) {
    if (!job.is_object() || !job.contains("clientConfig") || !job["clientConfig"].is_object()) continue;
    auto& config = job["clientConfig"];
    config.erase("proxy");
    if (config.contains("url") && config["url"].is_string()) config["url"] = sink().url();
  }
}

class MemorySecrets final : public keychain::SecretStore {
 public:
  keychain::StorageResult<std::optional<std::string>> find(const std::string& account) override {
    auto it = items_.find(account);
    return it == items_.end() ? std::nullopt : std::optional(it->second);
  }
  keychain::StorageResult<void> save(const std::string& account, std::string_view secret) override {
    items_[account] = std::string(secret);
    return {};
  }
  keychain::StorageResult<void> remove(const std::string& account) override {
    items_.erase(account);
    return {};
  }

 private:
  std::map<std::string, std::string> items_;
};

// The host as the app assembles it, with the keyring and the disk swapped for the fuzzer's own.
struct Host {
  MemorySecrets secrets;
  bridge::Dispatcher dispatcher{context::build().value().grant};

  Host() {
    // The sink is reached directly, whatever proxy the environment names.
    ::setenv("NO_PROXY", "*", 1);
    const auto folder = fuzz::scratch().path();
    auto grants = std::make_shared<file_grants::GrantTable>();
    std::filesystem::create_directories(folder / "chosen");
    std::ofstream(folder / "chosen" / "scan.pdf") << "%PDF-1.7";
    const auto walked = file_grants::walk_dropped({(folder / "chosen" / "scan.pdf").string()});
    FUZZ_CHECK(walked.files.size() == 1);
    grants->restore("g1", {walked.files[0].path, walked.files[0].stamp});
    auto queue = std::make_shared<upload_queue::UploadQueue>(
        upload_queue::QueueFiles{folder / "state" / "upload-queue.db", folder / "data" / "upload-queue.json",
                                 folder / "state" / "file-grants.json"},
        grants);
    http_bridge::ModuleOptions http_options;
    http_options.uploads = queue;
    dispatcher.add_module("http", http_bridge::make_module(context::own_origin, grants, std::move(http_options)));
    dispatcher.add_module("store", stores::make_module(folder / "data"));
    dispatcher.add_module("file_grants", file_grants::make_module(grants));
    dispatcher.add_module("upload_queue", queue);
    // No folder chooser: "add" can only fail.
    dispatcher.add_module("watch_folders", std::make_shared<watch_folders::WatchFolders>(queue, grants));
    dispatcher.set_own_handler([this](const bridge::Call& call, bridge::Reply reply) {
      auto answer = keychain::handle_command_with(call, secrets);
      if (!answer) return false;
      reply(std::move(*answer));
      return true;
    });
    // What the page would hear of its uploads and watched folders: well-formed events only.
    dispatcher.set_event_sink([](const std::string& name, bridge::Json detail) {
      static const std::set<std::string> kinds = {"start", "progress", "done", "failed"};
      if (name == "watch") {
        // With no folder ever added, only the (empty) folder list of whoever signs in or out.
        FUZZ_CHECK(detail.contains("folders") && detail["folders"].is_array() && !detail.contains("files"));
        return;
      }
      FUZZ_CHECK(name == "upload");
      FUZZ_CHECK(detail.contains("events") && detail["events"].is_array());
      for (const auto& event : detail["events"]) {
        FUZZ_CHECK(event.contains("id") && event["id"].is_string() && !event["id"].get<std::string>().empty());
        FUZZ_CHECK(event.contains("kind") && kinds.contains(event["kind"].get<std::string>()));
      }
    });
  }
  ~Host() { dispatcher.exit(); }
};

// Stores keep what they were given for the whole run; a fresh host now and then keeps memory flat.
Host& host() {
  static std::unique_ptr<Host> current;
  static unsigned calls = 0;
  if (!current || ++calls % 4096 == 0) {
    current.reset();
    fuzz::scratch().clear();
    current = std::make_unique<Host>();
  }
  return *current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string name = names[data[0] % names.size()];
  const bool has_payload = data[1] & 1;
  Host& h = host();

  auto parsed = bridge::parse_call_body(data + 2, size - 2, has_payload);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().starts_with("invalid command"));
    return 0;
  }
  FUZZ_CHECK(parsed->args.is_object());
  FUZZ_CHECK(parsed->payload.has_value() == has_payload);

  bridge::Call call;
  call.name = name;
  call.args = std::move(parsed->args);
  if (name == "plugin:http|upload_send") send_uploads_to_the_sink(call.args);
  call.payload = std::move(parsed->payload);
  call.caller.webview_id = 1;
  call.caller.origin = context::own_origin;
  call.caller.own_page = true;

  auto answered = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  h.dispatcher.dispatch(std::move(call), [answered, count](Answer answer) {
    FUZZ_CHECK(count->fetch_add(1) == 0);  // exactly one answer per call
    answered->set_value(std::move(answer));
  });
  auto future = answered->get_future();
  FUZZ_CHECK(future.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  const Answer answer = future.get();
  if (answer.failed()) {
    FUZZ_CHECK(answer.value.is_string());
    FUZZ_CHECK(!answer.failure_text().empty());
  }
  // What the transport does with every answer; texts from the page may hold invalid UTF-8.
  (void)answer.value.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
  h.dispatcher.webview_reset(1);
  return 0;
}
