// The desktop notification that tells a user away from the window how an upload run ended: the own commands
// notify_run_finished and clear_run_notification. The desktop's side (GNotification) is the shell's; this
// part knows no GTK.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge.hpp"

namespace tarnwick::notifications {

struct RunOutcome {
  std::uint64_t uploaded = 0;
  std::uint64_t failed = 0;
  std::string patient_name;
};

// "12 files uploaded for Anna Haddad", "1 file uploaded for Anna Haddad", "10 uploaded, 2 failed for Anna Haddad".
std::string run_finished_text(const RunOutcome& outcome);

// The desktop as the notifier needs it. Called on the GTK main thread only.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool window_focused() = 0;
  // Shows `title` as the notification `id`, replacing one shown earlier under the same id.
  virtual void show(const std::string& id, const std::string& title) = 0;
  // Takes the notification `id` off the desktop (its list of notifications included).
  virtual void withdraw(const std::string& id) = 0;
};

// The own command "notify_run_finished" {uploaded, failed, patientName}. Answers true when a notification went
// out, false when none was due: the window has focus (the user sees the queue), the run ended nothing, or the
// window is not up. The notification names a patient, so it does not outstay its use: it is withdrawn when the
// window has the focus again, and by the own command "clear_run_notification" (no arguments; answers whether
// one was withdrawn), which the interface sends when the user signs out. Lives on the GTK main thread, where
// own commands are dispatched.
class RunNotifier {
 public:
  // The shell's desktop while its window exists; nullptr afterwards.
  void attach(Desktop* desktop) { desktop_ = desktop; }

  // False, without calling `reply`, for any other command name.
  bool start_command(const bridge::Call& call, const bridge::Reply& reply);

  // The window has the focus again: the user sees the queue.
  void window_focused();

 private:
  bool withdraw();

  Desktop* desktop_ = nullptr;
  bool shown_ = false;  // a notification of ours may be on the desktop
};

}  // namespace tarnwick::notifications
