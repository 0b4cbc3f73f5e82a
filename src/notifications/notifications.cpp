#include "notifications/notifications.hpp"

#include <optional>

namespace tarnwick::notifications {
namespace {

constexpr const char* command_name = "notify_run_finished";
constexpr const char* clear_command_name = "clear_run_notification";
// One notification for the latest run: a new run's replaces the last one's instead of piling up.
constexpr const char* notification_id = "run-finished";

std::optional<std::string> bind_count(const bridge::Call& call, const char* key, std::uint64_t& out) {
  if (!call.args.contains(key)) {
    return bridge::invalid_args_text(key, call.name, "command " + call.name + " missing required key " + key);
  }
  const bridge::Json& value = call.args.at(key);
  // is_number_integer covers both of the reader's integer kinds; a negative one is refused here.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    return bridge::invalid_args_text(key, call.name, "expected a whole number from 0, got " + value.dump());
  }
  out = value.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

std::string run_finished_text(const RunOutcome& outcome) {
  std::string text;
  if (outcome.failed == 0) {
    text = std::to_string(outcome.uploaded) + (outcome.uploaded == 1 ? " file uploaded" : " files uploaded");
  } else {
    text = std::to_string(outcome.uploaded) + " uploaded, " + std::to_string(outcome.failed) + " failed";
  }
  if (!outcome.patient_name.empty()) text += " for " + outcome.patient_name;
  return text;
}

bool RunNotifier::start_command(const bridge::Call& call, const bridge::Reply& reply) {
  if (call.name == clear_command_name) {
    reply(bridge::Answer::ok(withdraw()));
    return true;
  }
  if (call.name != command_name) return false;
  RunOutcome outcome;
  std::optional<std::string> failure = bind_count(call, "uploaded", outcome.uploaded);
  if (!failure) failure = bind_count(call, "failed", outcome.failed);
  if (!failure) failure = bridge::bind_text(call, "patientName", outcome.patient_name);
  if (failure) {
    reply(bridge::Answer::fail(*failure));
    return true;
  }
  const bool due = desktop_ && outcome.uploaded + outcome.failed > 0 && !desktop_->window_focused();
  if (due) {
    desktop_->show(notification_id, run_finished_text(outcome));
    shown_ = true;
  }
  reply(bridge::Answer::ok(due));
  return true;
}

void RunNotifier::window_focused() { withdraw(); }

bool RunNotifier::withdraw() {
  if (!shown_ || !desktop_) return false;
  desktop_->withdraw(notification_id);
  shown_ = false;
  return true;
}

}  // namespace tarnwick::notifications
