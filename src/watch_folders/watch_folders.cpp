#include "watch_folders/watch_folders.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "bridge/args.hpp"
#include "lib/text.hpp"
#include "upload_queue/upload_queue.hpp"
#include "watch_folders/watcher.hpp"

namespace tarnwick::watch_folders {

using bridge::Answer;
using bridge::Json;

namespace {

constexpr const char* closing_text = "The app is closing";
constexpr const char* no_chooser_text = "The folder chooser cannot be shown now";
// The page never sees a path, not even in a failure.
constexpr const char* unreadable_text = "That folder cannot be read";
constexpr const char* asked_before_text = "That folder is no longer waiting to be added: add it again";

std::string refusal_text(const WatchFolders::Watcher::Refused& refused) {
  using Refusal = WatchFolders::Watcher::Refusal;
  switch (refused.why) {
    case Refusal::nobody_signed_in:
      return nobody_signed_in_text;
    case Refusal::unreadable:
      return unreadable_text;
    case Refusal::unknown_token:
      return asked_before_text;
    case Refusal::not_kept:
      break;
  }
  return refused.text;
}

Json added_json(const WatchFolders::Watcher::Added& added) {
  return {{"folder", {{"id", added.id}, {"name", added.name}}}};
}

Json add_answer(const std::variant<WatchFolders::Watcher::Added, WatchFolders::Watcher::Question>& outcome) {
  if (const auto* added = std::get_if<WatchFolders::Watcher::Added>(&outcome)) return added_json(*added);
  const auto& asked = std::get<WatchFolders::Watcher::Question>(outcome);
  return {{"folder", nullptr},
          {"existing",
           {{"token", asked.token},
            {"name", asked.name},
            {"files", asked.files},
            {"more", asked.more},
            {"broad", asked.broad}}}};
}

}  // namespace

std::optional<std::string> watch_folder_argument(const std::vector<std::string>& arguments) {
  static constexpr std::string_view option = "--watch-folder";
  // The first is the program itself.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == option) return i + 1 < arguments.size() ? arguments[i + 1] : std::string();
    if (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=') {
      return arg.substr(option.size() + 1);
    }
  }
  return std::nullopt;
}

bool include_existing_argument(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == include_existing_option) return true;
  }
  return false;
}

WatchFolders::WatchFolders(std::shared_ptr<upload_queue::UploadQueue> queue,
                           std::shared_ptr<file_grants::GrantTable> grants, Timings timings)
    : queue_(queue), watcher_(std::make_unique<Watcher>(std::move(queue), std::move(grants), timings)) {}

WatchFolders::~WatchFolders() { stop(); }

void WatchFolders::stop() { watcher_->stop(); }

void WatchFolders::set_event_sink(bridge::EventSink sink) { watcher_->set_sink(std::move(sink)); }

void WatchFolders::on_webview_reset(std::uint64_t) {
  watcher_->post([w = watcher_.get()] { w->set_owner(std::nullopt); });
}

void WatchFolders::add_from_command_line(const std::string& path, bool include_existing,
                                         const std::function<void(CommandLineOutcome)>& done) {
  Watcher* w = watcher_.get();
  const bool posted = w->post([w, path, include_existing, done] {
    const auto added = w->add_folder(path, include_existing);
    if (added) {
      const auto& folder = std::get<Watcher::Added>(*added);
      if (folder.existing) return done({0, "Already watching " + path});
      std::string message = "Watching " + path;
      if (folder.left_alone > 0) {
        message += "\nOnly files added from now on are taken: the " +
                   std::string(folder.left_alone_more ? "more than 1,000" : std::to_string(folder.left_alone)) +
                   " already there are left alone (" + include_existing_option + " takes them too).";
      }
      return done({0, std::move(message)});
    }
    using Refusal = Watcher::Refusal;
    switch (added.error().why) {
      case Refusal::nobody_signed_in:
        return done({1, command_line_nobody_text});
      case Refusal::unreadable:
        return done({1, not_a_readable_folder_text(path)});
      case Refusal::not_kept:
      case Refusal::unknown_token:
        return done({1, refusal_text(added.error())});
    }
  });
  if (!posted) done({1, closing_text});
}

bool WatchFolders::handle(const std::string& command, bridge::Call& call, const bridge::Scope&, bridge::Reply reply) {
  const bridge::Args args(call);
  Watcher* w = watcher_.get();
  auto run = [w, &reply](std::function<void(const bridge::Reply&)> job) {
    auto shared = std::make_shared<bridge::Reply>(std::move(reply));
    if (!w->post([job = std::move(job), shared] { job(*shared); })) (*shared)(Answer::fail(closing_text));
  };

  if (command == "list") {
    reply(Answer::ok(w->listed()));
    return true;
  }
  if (command == "session") {
    const auto owner = args.required_text_or_null("owner", bridge::Empty::refused);
    if (!owner) {
      reply(Answer::fail(owner.error()));
      return true;
    }
    std::optional<std::string> who;
    if (*owner) who = text::ascii_lowercase(**owner);
    run([w, who](const bridge::Reply& answer) {
      w->set_owner(who);
      answer(Answer::ok(nullptr));
    });
    return true;
  }
  if (command == "add") {
    if (!w->someone_signed_in()) {
      reply(Answer::fail(nobody_signed_in_text));
      return true;
    }
    if (!chooser_) {
      reply(Answer::fail(no_chooser_text));
      return true;
    }
    chooser_->choose_folder([w, reply](std::optional<std::string> path) {
      if (!path) return reply(Answer::ok({{"folder", nullptr}}));
      const bool posted = w->post([w, reply, path = std::move(*path)] {
        const auto added = w->add_folder(path, std::nullopt);
        if (!added) return reply(Answer::fail(refusal_text(added.error())));
        reply(Answer::ok(add_answer(*added)));
      });
      if (!posted) reply(Answer::fail(closing_text));
    });
    return true;
  }
  if (command == "confirm") {
    const auto token = args.required_text("token");
    const auto existing = token ? args.required_bool("existing") : std::unexpected(token.error());
    if (!existing) {
      reply(Answer::fail(existing.error()));
      return true;
    }
    run([w, token = *token, take = *existing](const bridge::Reply& answer) {
      if (!w->owner()) return answer(Answer::fail(nobody_signed_in_text));
      const auto added = w->confirm(token, take);
      if (!added) return answer(Answer::fail(refusal_text(added.error())));
      answer(Answer::ok(added_json(*added)));
    });
    return true;
  }
  if (command == "decide_series") {
    const auto study = args.required_text("studyUid", bridge::Empty::refused);
    const auto series =
        study ? args.required_text("seriesUid", bridge::Empty::refused) : std::unexpected(study.error());
    const auto patient = series ? args.required_object_or_null("patient") : std::unexpected(series.error());
    if (!patient) {
      reply(Answer::fail(patient.error()));
      return true;
    }
    upload_queue::SeriesDecision decision{{}, *study, *series, patient->is_null() ? std::string() : patient->dump(), 0};
    run([w, queue = queue_, decision = std::move(decision)](const bridge::Reply& answer) mutable {
      if (!w->owner()) return answer(Answer::fail(nobody_signed_in_text));
      decision.owner = *w->owner();
      decision.at =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      const auto kept = queue->add_series_decision(decision);
      if (!kept) return answer(Answer::fail(upload_queue::watch_failure_text(kept.error())));
      answer(Answer::ok(nullptr));
    });
    return true;
  }
  if (command == "series") {
    run([w, queue = queue_](const bridge::Reply& answer) {
      if (!w->owner()) return answer(Answer::ok({{"series", Json::array()}}));
      const auto decisions = queue->series_decisions(*w->owner());
      if (!decisions) return answer(Answer::fail(upload_queue::watch_failure_text(decisions.error())));
      Json series = Json::array();
      for (const auto& decision : *decisions) {
        Json patient = decision.patient.empty() ? Json(nullptr) : Json::parse(decision.patient, nullptr, false);
        if (patient.is_discarded()) continue;
        series.push_back({{"studyUid", decision.study_uid}, {"seriesUid", decision.series_uid}, {"patient", patient}});
      }
      answer(Answer::ok({{"series", std::move(series)}}));
    });
    return true;
  }
  if (command == "remove") {
    const auto id = args.required_text("id");
    if (!id) {
      reply(Answer::fail(id.error()));
      return true;
    }
    run([w, id = *id](const bridge::Reply& answer) {
      w->remove_folder(id);
      answer(Answer::ok(nullptr));
    });
    return true;
  }
  if (command == "ignore") {
    auto keys = args.required_list_of_texts("keys");
    if (!keys) {
      reply(Answer::fail(keys.error()));
      return true;
    }
    run([w, keys = std::move(*keys)](const bridge::Reply& answer) {
      w->ignore(keys);
      answer(Answer::ok(nullptr));
    });
    return true;
  }
  return false;
}

}  // namespace tarnwick::watch_folders
