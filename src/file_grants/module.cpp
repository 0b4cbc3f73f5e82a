// "plugin:file_grants|retain", "|release" and "|check": the upload queue keeps the grants of files it still
// has to send across runs, lets go of them once they are sent or discarded, and asks after a restart which
// files are gone or changed.
#include "file_grants/module.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwick::file_grants {

namespace {

// Commands arrive on the window's thread; their work (opening files, writing the grants file) runs here,
// one job after another in the order the page sent them, so that a release never overtakes its retain.
class SerialWorker {
 public:
  SerialWorker() : thread_([this] { run(); }) {}
  ~SerialWorker() { stop(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Runs what was posted, then ends the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class GrantsModule final : public bridge::Module {
 public:
  explicit GrantsModule(std::shared_ptr<GrantTable> table) : table_(std::move(table)) {}

  void on_exit() override { worker_.stop(); }

  bool handle(const std::string& command, bridge::Call& call, const bridge::Scope&, bridge::Reply reply) override {
    if (command != "retain" && command != "release" && command != "check") return false;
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
    worker_.post([table = table_, command, list = std::move(list), reply = std::move(reply)] {
      if (command == "check") {
        // Why each granted file can no longer be sent (null: it can), without reading it.
        bridge::Json answer = bridge::Json::object();
        for (const auto& id : list) {
          auto opened = table->open(id);
          answer[id] = opened ? bridge::Json(nullptr) : bridge::Json(error_text(opened.error()));
        }
        reply(bridge::Answer::ok(std::move(answer)));
        return;
      }
      if (command == "retain")
        table->retain(list);
      else
        table->release(list);
      reply(bridge::Answer::ok(nullptr));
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
