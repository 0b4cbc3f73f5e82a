// "plugin:file_grants|check" and "|dicom_facts": after a restart the upload queue asks which of its files
// are gone or changed, and the checks before an upload and watch matching ask what many DICOM files name at once
// (patient, study, series, instance).
#include "file_grants/module.hpp"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/args.hpp"
#include "dicom/dicom.hpp"
#include "file_grants/access.hpp"

namespace tarnwick::file_grants {

namespace {

// One "dicom_facts" call: the DICOM facts of each granted file, one entry per id in order. A few threads of the
// call's own read runs of the files; a file that stops answering fails after the stall limit and holds up only
// its own run that long, so the answer comes even when some share hangs.
class FactsRun : public std::enable_shared_from_this<FactsRun> {
 public:
  FactsRun(std::shared_ptr<GrantTable> table, std::vector<std::string> ids, std::chrono::milliseconds stall_limit,
           bridge::Reply reply)
      : table_(std::move(table)),
        ids_(std::move(ids)),
        stall_limit_(stall_limit),
        reply_(std::move(reply)),
        results_(ids_.size()) {}

  static void start(std::shared_ptr<GrantTable> table, std::vector<std::string> ids,
                    std::chrono::milliseconds stall_limit, bridge::Reply reply) {
    constexpr std::size_t max_threads = 4;
    auto run = std::make_shared<FactsRun>(std::move(table), std::move(ids), stall_limit, std::move(reply));
    if (run->ids_.empty()) return run->reply_(bridge::Answer::ok(bridge::Json::array()));
    std::size_t started = 0;
    for (; started < std::min(run->ids_.size(), max_threads); ++started) {
      try {
        std::thread([run] { run->read_files(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
    }
    if (started == 0) run->reply_(bridge::Answer::fail("the files could not be read now"));
  }

 private:
  // Files are taken in runs, read as a batch (opened ahead while the one before is parsed).
  static constexpr std::size_t run_length = 32;

  void read_files() {
    for (;;) {
      std::size_t from;
      {
        std::lock_guard guard(lock_);
        if (next_ == ids_.size()) return;
        from = next_;
        next_ = std::min(ids_.size(), next_ + run_length);
      }
      const std::size_t to = std::min(ids_.size(), from + run_length);
      std::vector<bridge::Json> entries(to - from);
      std::vector<dicom::Source> sources;
      std::vector<std::size_t> read;  // the entries read as DICOM files, in order
      for (std::size_t i = from; i < to; ++i) {
        const auto grant = table_->find(ids_[i]);
        if (!grant) {
          entries[i - from] = unreadable(error_text(GrantError::unknown));
          continue;
        }
        // The grant's own open checks the file against the stamp taken when it was chosen.
        sources.push_back({[table = table_, id = ids_[i]]() -> std::expected<int, std::string> {
                             auto opened = table->open(id);
                             if (!opened) return std::unexpected(error_text(opened.error()));
                             const int fd = ::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0);
                             if (fd < 0) return std::unexpected(error_text(GrantError::unreadable));
                             return fd;
                           },
                           grant->path});
        read.push_back(i - from);
      }
      dicom::ReadOptions options;
      options.stall_limit = stall_limit_;
      const auto answers = dicom::read_facts_all(sources, options);
      for (std::size_t j = 0; j < answers.size(); ++j) entries[read[j]] = entry_of(answers[j]);
      bool last;
      {
        std::lock_guard guard(lock_);
        for (std::size_t i = from; i < to; ++i) results_[i] = std::move(entries[i - from]);
        done_ += to - from;
        last = done_ == ids_.size();
      }
      if (last) reply_(bridge::Answer::ok(bridge::Json(std::move(results_))));
    }
  }

  static bridge::Json unreadable(const std::string& text) { return {{"kind", "unreadable"}, {"error", text}}; }

  static bridge::Json entry_of(const dicom::FactsAnswer& facts) {
    if (!facts) return unreadable(facts.error());
    if (!*facts) return {{"kind", "not-dicom"}};
    const dicom::Facts& f = **facts;
    return {{"kind", "dicom"},
            {"patientName", f.patient_name},
            {"nameGroups",
             {{"alphabetic", f.name_groups.alphabetic},
              {"ideographic", f.name_groups.ideographic},
              {"phonetic", f.name_groups.phonetic}}},
            {"patientId", f.patient_id},
            {"studyUid", f.study_uid},
            {"seriesUid", f.series_uid},
            {"sopInstanceUid", f.sop_instance_uid},
            {"modality", f.modality},
            {"index", f.index}};
  }

  const std::shared_ptr<GrantTable> table_;
  const std::vector<std::string> ids_;
  const std::chrono::milliseconds stall_limit_;
  const bridge::Reply reply_;
  std::mutex lock_;
  std::vector<bridge::Json> results_;
  std::size_t next_ = 0, done_ = 0;
};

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
    if (command != "check" && command != "dicom_facts") return false;
    auto ids = bridge::Args(call.args, command).required_list_of_texts("ids");
    if (!ids) {
      reply(bridge::Answer::fail(ids.error()));
      return true;
    }
    if (command == "check") {
      CheckRun::start(table_, std::move(*ids), stall_limit_, std::move(reply));
      return true;
    }
    FactsRun::start(table_, std::move(*ids), stall_limit_, std::move(reply));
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
