// "plugin:file_grants|check" and "|read_heads": after a restart the upload queue asks which of its files
// are gone or changed, and the checks before an upload read the first bytes of many files at once (the
// patient a DICOM file names).
#include "file_grants/module.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "lib/serial_worker.hpp"

namespace tarnwick::file_grants {

namespace {

// The answer of read_heads: a 4-byte big-endian length, that many bytes of JSON (one entry per id, in
// order: {"length": n} or {"error": text}), then the heads one after another.
std::string heads_answer(const GrantTable& table, const std::vector<std::string>& ids, std::uint64_t length) {
  bridge::Json index = bridge::Json::array();
  std::string bytes;
  for (const auto& id : ids) {
    auto head = table.read_head(id, length);
    if (head) {
      index.push_back({{"length", head->size()}});
      bytes += *head;
    } else {
      index.push_back({{"error", error_text(head.error())}});
    }
  }
  const std::string json = index.dump();
  const std::uint32_t size = htonl(static_cast<std::uint32_t>(json.size()));
  std::string answer(sizeof size, '\0');
  std::memcpy(answer.data(), &size, sizeof size);
  return answer + json + bytes;
}

// A batch of heads may not bring more than this to the page at once.
constexpr std::uint64_t max_heads_total = 64u << 20;

class GrantsModule final : public bridge::Module {
 public:
  explicit GrantsModule(std::shared_ptr<GrantTable> table) : table_(std::move(table)) {}

  void on_exit() override { worker_.stop(); }

  bool handle(const std::string& command, bridge::Call& call, const bridge::Scope&, bridge::Reply reply) override {
    if (command != "check" && command != "read_heads") return false;
    const auto& ids = call.args.is_object() ? call.args.value("ids", bridge::Json()) : bridge::Json();
    if (!ids.is_array()) {
      reply(bridge::Answer::fail(
          bridge::invalid_args_text("ids", command, "command " + command + " missing required key ids")));
      return true;
    }
    std::vector<std::string> list;
    for (const auto& id : ids) {
      if (id.is_string()) list.push_back(id.get<std::string>());
    }
    if (command == "read_heads") {
      const auto bytes = call.args.value("bytes", bridge::Json());
      if (!bytes.is_number_unsigned() || bytes.get<std::uint64_t>() < 1) {
        reply(bridge::Answer::fail(
            bridge::invalid_args_text("bytes", command, "bytes must be a whole number of 1 or more")));
        return true;
      }
      const std::uint64_t length = std::min(bytes.get<std::uint64_t>(), max_head_length);
      if (length * list.size() > max_heads_total) {
        reply(bridge::Answer::fail("too many bytes asked for at once"));
        return true;
      }
      // Each batch reads on a thread of its own: a file on a share that stops answering holds only its batch.
      std::thread([table = table_, list = std::move(list), length, reply = std::move(reply)] {
        reply(bridge::Answer::raw(heads_answer(*table, list, length)));
      }).detach();
      return true;
    }
    worker_.post([table = table_, list = std::move(list), reply = std::move(reply)] {
      // Why each granted file can no longer be sent (null: it can), without reading it.
      bridge::Json answer = bridge::Json::object();
      for (const auto& id : list) {
        auto opened = table->open(id);
        answer[id] = opened ? bridge::Json(nullptr) : bridge::Json(error_text(opened.error()));
      }
      reply(bridge::Answer::ok(std::move(answer)));
    });
    return true;
  }

 private:
  std::shared_ptr<GrantTable> table_;
  SerialWorker worker_;
};

}  // namespace

std::shared_ptr<bridge::Module> make_module(std::shared_ptr<GrantTable> table) {
  return std::make_shared<GrantsModule>(std::move(table));
}

}  // namespace tarnwick::file_grants
