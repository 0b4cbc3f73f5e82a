// The page's process is WebKit's, apart from ours: it can die (out of memory, a graphics driver fault, the
// WebKit packages updated underneath a running app) or stop answering (a script that never ends). The host
// outlives it, so it brings the window back: a dead page is loaded again as a new page, which is told why,
// and a page that stops answering for a while gets a bar offering to reload it. A page whose process keeps
// dying is not reloaded for ever: the window then says so instead of showing a page that may crash again.
#include <cstdarg>

#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

constexpr const char* not_responding_text = "The window is not responding";
constexpr const char* stopped_text = "Tarnwick Uploader stopped working. Quit it and start it again.";
// Three deaths within this long and the shell stops reloading.
constexpr gint64 death_window_us = 60 * G_USEC_PER_SEC;
constexpr std::size_t deaths_to_give_up = 3;
// A short pause before the new page: the old process's last messages are let through first.
constexpr guint reload_delay_ms = 250;

// For the log: what happened to the page, never what it showed.
G_GNUC_PRINTF(1, 2) void shell_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_logv("tarnwick-shell", G_LOG_LEVEL_MESSAGE, format, args);
  va_end(args);
}

const char* reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "out-of-memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      // Only the bar's Reload ends the process.
      return "unresponsive";
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      return "crashed";
  }
}

void hide_bar(ShellState& s) {
  if (s.recovery.unresponsive_timer) g_source_remove(s.recovery.unresponsive_timer);
  s.recovery.unresponsive_timer = 0;
  if (s.recovery.bar) gtk_widget_hide(s.recovery.bar);
}

void give_up(ShellState& s) {
  s.recovery.given_up = true;
  hide_bar(s);
  shell_message("the page's process died %zu times within a minute: not loading it again", s.recovery.deaths.size());
  gtk_widget_hide(GTK_WIDGET(s.ui.view.get()));
  gtk_widget_show(s.recovery.stopped);
}

gboolean reload_page(gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  s.recovery.reload_timer = 0;
  if (s.recovery.given_up) return G_SOURCE_REMOVE;
  // An ordinary load of the first page: decide-policy starts a new page for it, with a new key, and the
  // page script carries the reason.
  webkit_web_view_load_uri(s.ui.view.get(), start_uri(s).c_str());
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  // A window on its way out takes its page with it: nothing to bring back.
  if (s.recovery.given_up || gtk_widget_in_destruction(GTK_WIDGET(view))) return;
  hide_bar(s);
  const gint64 now = g_get_monotonic_time();
  auto& deaths = s.recovery.deaths;
  deaths.push_back(now);
  while (!deaths.empty() && now - deaths.front() > death_window_us) deaths.pop_front();
  shell_message("the page's process ended (%s)", reason_name(reason));
  if (deaths.size() >= deaths_to_give_up) return give_up(s);
  s.recovery.next_reason = reason_name(reason);
  if (!s.recovery.reload_timer) s.recovery.reload_timer = g_timeout_add(reload_delay_ms, reload_page, &s);
}

gboolean on_unresponsive_too_long(gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  s.recovery.unresponsive_timer = 0;
  if (!s.recovery.given_up && !webkit_web_view_get_is_web_process_responsive(s.ui.view.get())) {
    shell_message("the page has not answered for %.1f s: offering Reload",
                  std::chrono::duration<double>(s.timings.unresponsive_page).count());
    gtk_widget_show(s.recovery.bar);
  }
  return G_SOURCE_REMOVE;
}

void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  if (webkit_web_view_get_is_web_process_responsive(s.ui.view.get())) {
    if (s.recovery.bar && gtk_widget_get_visible(s.recovery.bar)) shell_message("the page answers again");
    hide_bar(s);
    return;
  }
  if (!s.recovery.unresponsive_timer) {
    s.recovery.unresponsive_timer =
        g_timeout_add(static_cast<guint>(s.timings.unresponsive_page.count()), on_unresponsive_too_long, &s);
  }
}

void on_bar_response(GtkInfoBar*, gint response, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  if (response != GTK_RESPONSE_ACCEPT) return;
  hide_bar(s);
  // Ending the process reports it terminated "by API"; the handler above loads the page again.
  webkit_web_view_terminate_web_process(s.ui.view.get());
}

GtkWidget* make_bar(ShellState& s) {
  GtkWidget* bar = gtk_info_bar_new_with_buttons("_Reload", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  GtkWidget* label = gtk_label_new(not_responding_text);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  gtk_widget_show(label);
  g_signal_connect(bar, "response", G_CALLBACK(on_bar_response), &s);
  gtk_widget_set_no_show_all(bar, TRUE);
  return bar;
}

// In the page's place: GTK's own widgets, since a page could crash again.
GtkWidget* make_stopped_message() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(box, TRUE);
  GtkWidget* label = gtk_label_new(stopped_text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  GtkWidget* quit = gtk_button_new_with_mnemonic("_Quit Tarnwick Uploader");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(quit), "app.quit");
  gtk_widget_set_halign(quit, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), quit, FALSE, FALSE, 0);
  gtk_widget_show(label);
  gtk_widget_show(quit);
  gtk_widget_set_no_show_all(box, TRUE);
  return box;
}

}  // namespace

void connect_recovery(ShellState& s, GtkBox* column, int view_position) {
  s.recovery.bar = make_bar(s);
  gtk_box_pack_start(column, s.recovery.bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(column, s.recovery.bar, view_position);
  s.recovery.stopped = make_stopped_message();
  gtk_box_pack_start(column, s.recovery.stopped, TRUE, TRUE, 0);
  WebKitWebView* view = s.ui.view.get();
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), &s);
}

}  // namespace tarnwick::shell
