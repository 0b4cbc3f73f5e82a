// Quitting while files that only memory holds still wait (the disk refused the upload queue's writes):
// closing the window and Quit ask first, as an editor with unsaved work does, after one more try to write;
// when the desktop session ends, the app asks the session to wait while it tries once more.
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

// Whether nothing would be lost by ending now, or the user chose to end all the same.
bool may_end(ShellState& s) {
  if (!s.save_before_quit) return true;
  const UnsavedFiles unsaved = s.save_before_quit();
  if (unsaved.files == 0) return true;
  GtkWindow* parent = s.ui.window ? GTK_WINDOW(s.ui.window.get()) : nullptr;
  const std::string files = unsaved.files == 1 ? "1 file" : std::to_string(unsaved.files) + " files";
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "Quit and lose %s not yet sent?", files.c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "%s. The upload queue is held in memory only: %s not yet sent will be lost if %s quits now.",
      unsaved.cause.c_str(), files.c_str(), s.ctx.package.name.c_str());
  const std::string title = "Quit " + s.ctx.package.name + "?";
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Quit Anyway", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_ACCEPT;
}

}  // namespace

void request_quit(ShellState& s) {
  if (may_end(s)) g_application_quit(G_APPLICATION(s.ui.app.get()));
}

void connect_quit_guard(ShellState& s) {
  g_signal_connect(s.ui.window.get(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     return may_end(*static_cast<ShellState*>(d)) ? FALSE : TRUE;
                   }),
                   &s);
}

void connect_session_end(ShellState& s) {
  // The session manager tells of its end only to applications that registered with it.
  g_object_set(s.ui.app.get(), "register-session", TRUE, nullptr);
  g_signal_connect(s.ui.app.get(), "query-end", G_CALLBACK(+[](GtkApplication* app, gpointer d) {
                     ShellState& state = *static_cast<ShellState*>(d);
                     if (!state.save_before_quit) return;
                     GtkWindow* window = state.ui.window ? GTK_WINDOW(state.ui.window.get()) : nullptr;
                     // The session waits while the queue tries once more to write what memory holds.
                     const guint cookie = gtk_application_inhibit(app, window, GTK_APPLICATION_INHIBIT_LOGOUT,
                                                                  "Saving the upload queue");
                     const UnsavedFiles unsaved = state.save_before_quit();
                     if (unsaved.files == 0) {
                       if (cookie != 0) gtk_application_uninhibit(app, cookie);
                       return;
                     }
                     // Still refused: the session goes on waiting, saying why, and the window shows the bar.
                     if (cookie != 0) gtk_application_uninhibit(app, cookie);
                     const std::string reason = unsaved.cause + ": files not yet sent would be lost";
                     gtk_application_inhibit(app, window, GTK_APPLICATION_INHIBIT_LOGOUT, reason.c_str());
                     if (window) gtk_window_present(window);
                   }),
                   &s);
}

}  // namespace tarnwick::shell
