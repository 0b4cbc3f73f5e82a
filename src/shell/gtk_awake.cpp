// Staying awake while files go: a suspend in the middle of a run would cut every upload on the wire and
// leave the rest waiting until someone wakes the computer. GTK 3 asks only the GNOME or Xfce session
// manager or the desktop portal, and answers 0 where none of them is there (other desktops, a plain X
// session, a kiosk); logind, which every systemd machine runs, is asked then.
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

constexpr const char* reason = "Uploading files";
// Between two files, and between a failed try and the next, nothing may be on the wire for a moment: the
// hold outlasts such gaps instead of being let go and asked for again each time.
constexpr guint release_after_ms = 1000;

}  // namespace

struct KeepAwake::Inhibitor {
  bool logind_on_session_bus = false;
  std::atomic<std::uint64_t> changes{0};  // numbers each set_sending, so a late one never undoes a newer one

  // The GTK main thread's own, from here on.
  std::uint64_t applied = 0;
  bool wanted = false;
  GtkApplication* app = nullptr;  // while the shell is attached
  GtkWindow* window = nullptr;
  std::string who;                  // the product's name, as logind lists the inhibitor
  guint cookie = 0;                 // GTK's inhibitor
  int logind_fd = -1;               // logind's inhibitor: it holds while this descriptor is open
  GObjectPtr<GCancellable> asking;  // logind's answer on its way
  guint release_timer = 0;
  bool logind_refused = false;  // told once per hold, so a machine without logind does not fill the log

  bool holding() const { return cookie != 0 || logind_fd >= 0 || asking; }

  void want(const std::shared_ptr<Inhibitor>& self, std::uint64_t change, bool sending);
  void take(const std::shared_ptr<Inhibitor>& self);
  void release();
  void ask_logind(const std::shared_ptr<Inhibitor>& self);
  void stop_release_timer();
};

namespace {

// A logind request in flight: the inhibitor it is for, and the cancellable that tells it was let go.
struct LogindRequest {
  std::shared_ptr<KeepAwake::Inhibitor> inhibitor;
  GObjectPtr<GCancellable> cancellable;
};

void note_logind_failure(KeepAwake::Inhibitor& inhibitor, const GError* error) {
  if (inhibitor.logind_refused) return;
  inhibitor.logind_refused = true;
  g_log("tarnwick-shell", G_LOG_LEVEL_MESSAGE, "the computer may suspend while files are sent: logind said %s",
        error ? error->message : "nothing");
}

void on_logind_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LogindRequest> request(static_cast<LogindRequest*>(data));
  GUnixFDList* raw_fds = nullptr;
  GError* raw_error = nullptr;
  GVariant* raw_answer =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &raw_fds, result, &raw_error);
  GObjectPtr<GUnixFDList> fds(raw_fds);
  GErrorPtr error(raw_error);
  GVariantPtr answer(raw_answer);
  KeepAwake::Inhibitor& inhibitor = *request->inhibitor;
  const bool current = inhibitor.asking.get() == request->cancellable.get();
  if (current) inhibitor.asking.reset();
  int fd = -1;
  if (answer && fds) {
    gint32 index = -1;
    g_variant_get(answer.get(), "(h)", &index);
    GError* raw_fd_error = nullptr;
    fd = g_unix_fd_list_get(fds.get(), index, &raw_fd_error);
    GErrorPtr fd_error(raw_fd_error);
    if (fd < 0 && current) note_logind_failure(inhibitor, fd_error.get());
  } else if (current && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    note_logind_failure(inhibitor, error.get());
  }
  if (fd < 0) return;
  // Let go while the request was on its way: logind's inhibitor ends with its descriptor.
  if (!current || !inhibitor.wanted) {
    close(fd);
    return;
  }
  inhibitor.logind_fd = fd;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LogindRequest> request(static_cast<LogindRequest*>(data));
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw_error));
  GErrorPtr error(raw_error);
  KeepAwake::Inhibitor& inhibitor = *request->inhibitor;
  if (inhibitor.asking.get() != request->cancellable.get()) return;
  if (!bus) {
    inhibitor.asking.reset();
    if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) note_logind_failure(inhibitor, error.get());
    return;
  }
  // "block", not "delay": a delay inhibitor only postpones the suspend by a few seconds.
  GCancellable* cancellable = request->cancellable.get();
  g_dbus_connection_call_with_unix_fd_list(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", inhibitor.who.c_str(), reason, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable, on_logind_answer, request.release());
}

}  // namespace

void KeepAwake::Inhibitor::want(const std::shared_ptr<Inhibitor>& self, std::uint64_t change, bool sending) {
  if (change <= applied) return;
  applied = change;
  wanted = sending;
  if (sending) {
    stop_release_timer();
    take(self);
    return;
  }
  if (!holding() || release_timer != 0) return;
  release_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, release_after_ms,
      [](gpointer data) {
        auto& inhibitor = **static_cast<std::shared_ptr<Inhibitor>*>(data);
        inhibitor.release_timer = 0;
        if (!inhibitor.wanted) inhibitor.release();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Inhibitor>(self),
      [](gpointer data) { delete static_cast<std::shared_ptr<Inhibitor>*>(data); });
}

void KeepAwake::Inhibitor::take(const std::shared_ptr<Inhibitor>& self) {
  if (!wanted || !app || holding()) return;
  logind_refused = false;
  cookie = gtk_application_inhibit(app, window, GTK_APPLICATION_INHIBIT_SUSPEND, reason);
  if (cookie == 0) ask_logind(self);
}

void KeepAwake::Inhibitor::ask_logind(const std::shared_ptr<Inhibitor>& self) {
  asking.reset(g_cancellable_new());
  auto* request = new LogindRequest{self, ref(asking.get())};
  g_bus_get(logind_on_session_bus ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, asking.get(), on_bus, request);
}

void KeepAwake::Inhibitor::release() {
  stop_release_timer();
  if (cookie != 0 && app) gtk_application_uninhibit(app, cookie);
  cookie = 0;
  if (asking) g_cancellable_cancel(asking.get());
  asking.reset();
  if (logind_fd >= 0) close(logind_fd);
  logind_fd = -1;
}

void KeepAwake::Inhibitor::stop_release_timer() {
  if (release_timer != 0) g_source_remove(release_timer);
  release_timer = 0;
}

KeepAwake::KeepAwake(bool logind_on_session_bus) : inhibitor_(std::make_shared<Inhibitor>()) {
  inhibitor_->logind_on_session_bus = logind_on_session_bus;
}

void KeepAwake::set_sending(bool sending) {
  struct Change {
    std::shared_ptr<Inhibitor> inhibitor;
    std::uint64_t number;
    bool sending;
  };
  const std::uint64_t number = ++inhibitor_->changes;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        auto& change = *static_cast<Change*>(data);
        change.inhibitor->want(change.inhibitor, change.number, change.sending);
        return G_SOURCE_REMOVE;
      },
      new Change{inhibitor_, number, sending}, [](gpointer data) { delete static_cast<Change*>(data); });
}

void connect_keep_awake(ShellState& s) {
  if (!s.keep_awake) return;
  const std::shared_ptr<KeepAwake::Inhibitor>& inhibitor = s.keep_awake->inhibitor();
  inhibitor->app = s.ui.app.get();
  inhibitor->window = GTK_WINDOW(s.ui.window.get());
  inhibitor->who = s.ctx.package.name;
  inhibitor->take(inhibitor);
  // GtkApplication drops its session manager link when it shuts down; what it lent is given back first.
  g_signal_connect(s.ui.app.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto& held = *static_cast<KeepAwake::Inhibitor*>(data);
                     held.release();
                     held.app = nullptr;
                     held.window = nullptr;
                   }),
                   inhibitor.get());
}

}  // namespace tarnwick::shell
