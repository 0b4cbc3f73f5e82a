#include "watch_folders/watch_folders.hpp"

#include <utility>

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

std::string missing_key(const std::string& key, const std::string& command) {
  return bridge::invalid_args_text(key, command, "command " + command + " missing required key " + key);
}

std::string refusal_text(const WatchFolders::Watcher::Refused& refused) {
  using Refusal = WatchFolders::Watcher::Refusal;
  switch (refused.why) {
    case Refusal::nobody_signed_in:
      return nobody_signed_in_text;
    case Refusal::unreadable:
      return unreadable_text;
    case Refusal::not_kept:
      break;
  }
  return refused.text;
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

WatchFolders::WatchFolders(std::shared_ptr<upload_queue::UploadQueue> queue,
                           std::shared_ptr<file_grants::GrantTable> grants, Timings timings)
    : watcher_(std::make_unique<Watcher>(std::move(queue), std::move(grants), timings)) {}

WatchFolders::~WatchFolders() { stop(); }

void WatchFolders::stop() { watcher_->stop(); }

void WatchFolders::set_event_sink(bridge::EventSink sink) { watcher_->set_sink(std::move(sink)); }

void WatchFolders::on_webview_reset(std::uint64_t) {
  watcher_->post([w = watcher_.get()] { w->set_owner(std::nullopt); });
}

void WatchFolders::add_from_command_line(const std::string& path, const std::function<void(CommandLineOutcome)>& done) {
  Watcher* w = watcher_.get();
  const bool posted = w->post([w, path, done] {
    const auto added = w->add_folder(path);
    if (added) return done({0, (added->existing ? "Already watching " : "Watching ") + path});
    using Refusal = Watcher::Refusal;
    switch (added.error().why) {
      case Refusal::nobody_signed_in:
        return done({1, command_line_nobody_text});
      case Refusal::unreadable:
        return done({1, not_a_readable_folder_text(path)});
      case Refusal::not_kept:
        return done({1, added.error().text});
    }
  });
  if (!posted) done({1, closing_text});
}

bool WatchFolders::handle(const std::string& command, bridge::Call& call, const bridge::Scope&, bridge::Reply reply) {
  const Json& args = call.args;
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
    const auto owner = args.is_object() ? args.find("owner") : args.end();
    if (!args.is_object() || owner == args.end() || !(owner->is_null() || owner->is_string()) ||
        (owner->is_string() && owner->get<std::string>().empty())) {
      reply(Answer::fail(missing_key("owner", call.name)));
      return true;
    }
    std::optional<std::string> who;
    if (owner->is_string()) who = text::ascii_lowercase(owner->get<std::string>());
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
        const auto added = w->add_folder(path);
        if (!added) return reply(Answer::fail(refusal_text(added.error())));
        reply(Answer::ok({{"folder", {{"id", added->id}, {"name", added->name}}}}));
      });
      if (!posted) reply(Answer::fail(closing_text));
    });
    return true;
  }
  if (command == "remove") {
    const auto id = args.is_object() ? args.find("id") : args.end();
    if (!args.is_object() || id == args.end() || !id->is_string()) {
      reply(Answer::fail(missing_key("id", call.name)));
      return true;
    }
    run([w, id = id->get<std::string>()](const bridge::Reply& answer) {
      w->remove_folder(id);
      answer(Answer::ok(nullptr));
    });
    return true;
  }
  if (command == "ignore") {
    const auto list = args.is_object() ? args.find("keys") : args.end();
    if (!args.is_object() || list == args.end() || !list->is_array()) {
      reply(Answer::fail(missing_key("keys", call.name)));
      return true;
    }
    std::vector<std::string> keys;
    for (const Json& key : *list) {
      if (key.is_string()) keys.push_back(key.get<std::string>());
    }
    run([w, keys = std::move(keys)](const bridge::Reply& answer) {
      w->ignore(keys);
      answer(Answer::ok(nullptr));
    });
    return true;
  }
  return false;
}

}  // namespace tarnwick::watch_folders
