#include "notifications/notifications.hpp"

#include <optional>

#include "bridge/args.hpp"

namespace tarnwick::notifications {
namespace {

constexpr const char* command_name = "notify_run_finished";
constexpr const char* clear_command_name = "clear_run_notification";
// One notification for the latest run: a new run's replaces the last one's instead of piling up.
constexpr const char* notification_id = "run-finished";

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
  const bridge::Args args(call);
  const auto uploaded = args.required_count("uploaded");
  const auto failed = uploaded ? args.required_count("failed") : std::unexpected(uploaded.error());
  const auto patient_name = failed ? args.read_text("patientName") : std::unexpected(failed.error());
  if (!patient_name) {
    reply(bridge::Answer::fail(patient_name.error()));
    return true;
  }
  const RunOutcome outcome{*uploaded, *failed, *patient_name};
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
