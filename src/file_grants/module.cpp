// "plugin:file_grants|check" and "|read_heads": after a restart the upload queue asks which of its files
// are gone or changed, and the checks before an upload read the first bytes of many files at once (the
// patient a DICOM file names).
#include "file_grants/module.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "file_grants/access.hpp"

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

// One "check" call: why each granted file can no longer be sent (null: it can), without reading it. The files
// are opened by a few threads of the call's own, so a file on a mount that stopped answering holds one of them
// and not the others' checks. The answer comes once every file was checked, or
// when the stall limit has passed: a file still being opened then could not be read, one not reached yet is
// answered null, and its upload checks it again.
class CheckRun : public std::enable_shared_from_this<CheckRun> {
 public:
  CheckRun(std::shared_ptr<GrantTable> table, std::vector<std::string> ids)
      : table_(std::move(table)), ids_(std::move(ids)), results_(ids_.size()), states_(ids_.size(), State::waiting) {}

  static void start(std::shared_ptr<GrantTable> table, std::vector<std::string> ids,
                    std::chrono::milliseconds stall_limit, const bridge::Reply& reply) {
    constexpr std::size_t max_threads = 4;
    auto run = std::make_shared<CheckRun>(std::move(table), std::move(ids));
    try {
      for (std::size_t i = 0; i < std::min(run->ids_.size(), max_threads); ++i) {
        std::thread([run] { run->check_files(); }).detach();
      }
      std::thread([run, stall_limit, reply] { reply(bridge::Answer::ok(run->answer(stall_limit))); }).detach();
    } catch (const std::system_error&) {
      // No thread to check on: every file is checked again when it is sent.
      reply(bridge::Answer::ok(run->answer(std::chrono::milliseconds(0))));
    }
  }

 private:
  enum class State { waiting, checking, done };

  void check_files() {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard guard(lock_);
        if (next_ == ids_.size()) return;
        i = next_++;
        states_[i] = State::checking;
      }
      auto opened = table_->open(ids_[i]);
      std::lock_guard guard(lock_);
      results_[i] = opened ? bridge::Json(nullptr) : bridge::Json(error_text(opened.error()));
      states_[i] = State::done;
      if (++done_ == ids_.size()) all_done_.notify_one();
    }
  }

  bridge::Json answer(std::chrono::milliseconds stall_limit) {
    std::unique_lock guard(lock_);
    all_done_.wait_for(guard, stall_limit, [this] { return done_ == ids_.size(); });
    bridge::Json answer = bridge::Json::object();
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      switch (states_[i]) {
        case State::done:
          answer[ids_[i]] = results_[i];
          break;
        case State::checking:
          answer[ids_[i]] = error_text(GrantError::unreadable);
          break;
        case State::waiting:
          answer[ids_[i]] = nullptr;
          break;
      }
    }
    next_ = ids_.size();  // the answer is out: the files not reached are left alone
    return answer;
  }

  const std::shared_ptr<GrantTable> table_;
  const std::vector<std::string> ids_;
  std::mutex lock_;
  std::condition_variable all_done_;
  std::vector<bridge::Json> results_;
  std::vector<State> states_;
  std::size_t next_ = 0, done_ = 0;
};

class GrantsModule final : public bridge::Module {
 public:
  GrantsModule(std::shared_ptr<GrantTable> table, std::chrono::milliseconds stall_limit)
      : table_(std::move(table)), stall_limit_(stall_limit) {}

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
    if (command == "check") {
      CheckRun::start(table_, std::move(list), stall_limit_, std::move(reply));
      return true;
    }
    const auto bytes = call.args.value("bytes", bridge::Json());
    if (!bytes.is_number_integer() || bytes.get<long long>() < 1) {
      reply(bridge::Answer::fail(
          bridge::invalid_args_text("bytes", command, "bytes must be a whole number of 1 or more")));
      return true;
    }
    const std::uint64_t length = std::min(bytes.get<std::uint64_t>(), max_head_length);
    if (length * list.size() > max_heads_total) {
      reply(bridge::Answer::fail("too many bytes asked for at once"));
      return true;
    }
    // Each batch reads on a thread of its own: a file on a share that stops answering holds only its batch,
    // which the page stops waiting for.
    try {
      std::thread([table = table_, list = std::move(list), length, reply] {
        reply(bridge::Answer::raw(heads_answer(*table, list, length)));
      }).detach();
    } catch (const std::system_error&) {
      reply(bridge::Answer::fail("the files could not be read now"));
    }
    return true;
  }

 private:
  std::shared_ptr<GrantTable> table_;
  std::chrono::milliseconds stall_limit_;
};

}  // namespace

std::shared_ptr<bridge::Module> make_module(std::shared_ptr<GrantTable> table, std::chrono::milliseconds stall_limit) {
  return std::make_shared<GrantsModule>(std::move(table), stall_limit);
}

}  // namespace tarnwick::file_grants
