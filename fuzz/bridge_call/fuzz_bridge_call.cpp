// A bridge call as the page sends it: the body framing, then dispatch through the app's permission set
// to the real modules, which bind the arguments. The input's first byte picks the command name, the
// second says whether a payload is attached, the rest is the body. "plugin:http|fetch_send" is left out,
// so nothing reaches the network.
#include <array>
#include <future>
#include <map>
#include <memory>

#include "bridge/call_body.hpp"
#include "context/context.hpp"
#include "file_grants/module.hpp"
#include "fuzz_support.hpp"
#include "http_bridge/http_bridge.hpp"
#include "keychain/keychain.hpp"
#include "stores/stores.hpp"

using namespace tarnwick;
using bridge::Answer;

namespace {

constexpr std::array<const char*, 38> names = {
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
    "plugin:file_grants|retain",
    "plugin:file_grants|release",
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
};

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
    auto grants = std::make_shared<file_grants::GrantTable>();
    dispatcher.add_module("http", http_bridge::make_module(context::own_origin, grants));
    dispatcher.add_module("store", stores::make_module(fuzz::scratch().path() / "data"));
    dispatcher.add_module("file_grants", file_grants::make_module(grants));
    dispatcher.set_own_handler([this](const bridge::Call& call, bridge::Reply reply) {
      auto answer = keychain::handle_command_with(call, secrets);
      if (!answer) return false;
      reply(std::move(*answer));
      return true;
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
