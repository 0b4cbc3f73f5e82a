// "plugin:file_grants|retain", "|release" and "|check": the upload queue keeps the grants of files it still
// has to send across runs, lets go of them once they are sent or discarded, and asks after a restart which
// files are gone or changed.
#include "file_grants/module.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "file_grants/access.hpp"

namespace tarnwick::file_grants {

namespace {

// Commands arrive on the window's thread; the work of retain and release (writing the grants file) runs here,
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

// One "check" call: why each granted file can no longer be sent (null: it can), without reading it. The files
// are opened by a few threads of the call's own, so a file on a mount that stopped answering holds one of them
// and not the others' checks, nor the retains and releases. The answer comes once every file was checked, or
// when the stall limit has passed: a file still being opened then could not be read, one not reached yet is
// answered null, and its upload checks it again.
class CheckRun : public std::enable_shared_from_this<CheckRun> {
 public:
  CheckRun(std::shared_ptr<GrantTable> table, std::vector<std::string> ids)
      : table_(std::move(table)), ids_(std::move(ids)), results_(ids_.size()), states_(ids_.size(), State::waiting) {}

  static void start(std::shared_ptr<GrantTable> table, std::vector<std::string> ids,
                    std::chrono::milliseconds stall_limit, bridge::Reply reply) {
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
    if (command == "check") {
      CheckRun::start(table_, std::move(list), stall_limit_, std::move(reply));
      return true;
    }
    worker_.post([table = table_, command, list = std::move(list), reply = std::move(reply)] {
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
  std::chrono::milliseconds stall_limit_;
  SerialWorker worker_;
};

}  // namespace

std::shared_ptr<bridge::Module> make_module(std::shared_ptr<GrantTable> table, std::chrono::milliseconds stall_limit) {
  return std::make_shared<GrantsModule>(std::move(table), stall_limit);
}

}  // namespace tarnwick::file_grants
