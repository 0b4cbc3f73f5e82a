// The window: GTK application, the one window "main", its web view, the menu, notifications and the
// automation seam.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <memory>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  // A link with a new target or a window.open(): the request is dropped, so no second window
  // appears and the current page stays.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // What remains besides navigations is the decision about a response. The cast below holds for
  // navigation decisions only.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The window shows the app's own pages only: a dropped file, a link or a script never takes it elsewhere.
  if (!s.is_own_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A new document gets a new key; a jump within the same document keeps the page and its key.
  const char* current = webkit_web_view_get_uri(s.ui.view.get());
  // Without a '#', find gives npos and substr keeps the whole address. A null address counts as
  // empty.
  auto without_fragment = [](const char* u) {
    std::string t = u ? u : "";
    return t.substr(0, t.find('#'));
  };
  // With /index.html open, /index.html#queue keeps the page. /index.html once more has no '#', so
  // it is a reload and counts as a new page, as does any other path. This runs while the load
  // still waits for the decision, so the new document cannot get ahead of it.
  if (!current || without_fragment(current) != without_fragment(uri) || !std::string(uri).contains('#')) {
    start_new_page(s);
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

// The map takes its own reference, so the local one may go at the end. `data` reaches the callback
// as it is and must outlive the action. G_CALLBACK drops the types, so nothing checks that
// `callback` takes (GSimpleAction*, GVariant*, gpointer).
void add_action(GActionMap* map, const char* name, GCallback callback, gpointer data) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
  g_signal_connect(action.get(), "activate", callback, data);
  g_action_map_add_action(map, G_ACTION(action.get()));
}

void editing(ShellState& s, const char* command) { webkit_web_view_execute_editing_command(s.ui.view.get(), command); }

// Null until on_activate has built the window, so a handler that can run earlier must test the
// result.
GtkWindow* window_of(gpointer data) { return GTK_WINDOW(static_cast<ShellState*>(data)->ui.window.get()); }

void show_about(GSimpleAction*, GVariant*, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  // Pairs of property name and value, ended by the nullptr. The compiler checks no types here, so
  // each value has to be a C string.
  gtk_show_about_dialog(window_of(data), "program-name", s.ctx.package.name.c_str(), "version",
                        s.ctx.package.version_text.c_str(), "comments", s.ctx.package.description.c_str(),
                        "logo-icon-name", s.ctx.identifier.c_str(), nullptr);
}

// Installs the actions and accelerators and returns the menu bar's model.
GObjectPtr<GMenuModel> install_menu(ShellState& s) {
  GActionMap* app = G_ACTION_MAP(s.ui.app.get());
  add_action(app, "about", G_CALLBACK(show_about), &s);
  // The page owns the Preferences dialog; the menu only asks it to open, on whatever screen it shows.
  add_action(app, "preferences", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               emit_page_event(*static_cast<ShellState*>(d), "open-preferences", bridge::Json::object());
             }),
             &s);
  add_action(app, "hide", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) { gtk_window_iconify(window_of(d)); }),
             &s);
  add_action(app, "quit",
             G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) { request_quit(*static_cast<ShellState*>(d)); }),
             &s);
  add_action(app, "close-window",
             G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) { gtk_window_close(window_of(d)); }), &s);
  add_action(app, "minimize",
             G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) { gtk_window_iconify(window_of(d)); }), &s);
  add_action(app, "zoom", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               GtkWindow* w = window_of(d);
               if (gtk_window_is_maximized(w))
                 gtk_window_unmaximize(w);
               else
                 gtk_window_maximize(w);
             }),
             &s);
  add_action(app, "fullscreen", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               GtkWindow* w = window_of(d);
               GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
               if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) {
                 gtk_window_unfullscreen(w);
               } else {
                 gtk_window_fullscreen(w);
               }
             }),
             &s);
  struct Edit {
    const char* action;
    const char* command;
  };
  static const Edit edits[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const Edit& e : edits) {
    GObjectPtr<GSimpleAction> action(g_simple_action_new(e.action, nullptr));
    g_object_set_data(G_OBJECT(action.get()), "editing-command", const_cast<char*>(e.command));
    g_signal_connect(action.get(), "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer d) {
                       editing(*static_cast<ShellState*>(d),
                               static_cast<const char*>(g_object_get_data(G_OBJECT(a), "editing-command")));
                     }),
                     &s);
    g_action_map_add_action(app, G_ACTION(action.get()));
  }

  struct Accel {
    const char* action;
    const char* keys[3];
  };
  static const Accel accels[] = {
      {"app.quit", {"<Control>q", nullptr}},
      {"app.close-window", {"<Control>w", nullptr}},
      {"app.undo", {"<Control>z", nullptr}},
      {"app.redo", {"<Control><Shift>z", nullptr}},
      {"app.cut", {"<Control>x", nullptr}},
      {"app.copy", {"<Control>c", nullptr}},
      {"app.paste", {"<Control>v", nullptr}},
      {"app.select-all", {"<Control>a", nullptr}},
      {"app.fullscreen", {"F11", nullptr}},
      {"app.minimize", {"<Control>m", nullptr}},
      {"app.preferences", {"<Primary>comma", nullptr}},
  };
  for (const Accel& a : accels) gtk_application_set_accels_for_action(s.ui.app.get(), a.action, a.keys);

  const std::string name = s.ctx.package.name;
  GObjectPtr<GMenu> bar(g_menu_new());
  using Items = std::initializer_list<std::pair<const char*, const char*>>;
  auto submenu = [&](const char* label, std::initializer_list<Items> sections) {
    GObjectPtr<GMenu> m(g_menu_new());
    for (const Items& items : sections) {
      GObjectPtr<GMenu> section(g_menu_new());
      for (auto& [item, action] : items) g_menu_append(section.get(), item, action);
      g_menu_append_section(m.get(), nullptr, G_MENU_MODEL(section.get()));
    }
    g_menu_append_submenu(bar.get(), label, G_MENU_MODEL(m.get()));
  };
  const std::string about = "About " + name, hide = "Hide " + name, quit = "Quit " + name;
  submenu(name.c_str(), {{{about.c_str(), "app.about"}},
                         {{"Preferences\u2026", "app.preferences"}},
                         {{hide.c_str(), "app.hide"}},
                         {{quit.c_str(), "app.quit"}}});
  submenu("File", {{{"Close Window", "app.close-window"}}});
  submenu("Edit",
          {{{"Undo", "app.undo"}, {"Redo", "app.redo"}},
           {{"Cut", "app.cut"}, {"Copy", "app.copy"}, {"Paste", "app.paste"}, {"Select All", "app.select-all"}}});
  submenu("View", {{{"Toggle Full Screen", "app.fullscreen"}}});
  submenu("Window", {{{"Minimize", "app.minimize"}, {"Zoom", "app.zoom"}}, {{"Close Window", "app.close-window"}}});
  submenu("Help", {{{about.c_str(), "app.about"}}});
  return GObjectPtr<GMenuModel>(G_MENU_MODEL(bar.release()));
}

// gdk_pixbuf_new_from_data does not copy the pixels but reads them for as long as the pixbuf
// lives. It therefore gets a copy on the heap, which the callback deletes together with the
// pixbuf. `icon.rgba` must hold width * height * 4 bytes without padding between rows: at a width
// of 32 a row takes 32 * 4 = 128 bytes.
GObjectPtr<GdkPixbuf> icon_pixbuf(const context::Icon& icon) {
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4), [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      copy));
}

// A WebDriver session gets the window's existing view rather than a new one, so it drives the very
// page the user would see.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ShellState*>(data)->ui.view.get();
}

// Connected only when automation is on. It names the program and its version to the session, then
// offers it the view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s.ctx.package.name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(s.ctx.package.version.major),
                                      static_cast<guint64>(s.ctx.package.version.minor),
                                      static_cast<guint64>(s.ctx.package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  // Not a GObject, so GObjectPtr cannot own it. The session keeps its own reference.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &s);
}

void on_activate(GtkApplication* app, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  if (s.ui.window) {
    gtk_window_present(GTK_WINDOW(s.ui.window.get()));
    return;
  }
  GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new());
  register_scheme(s, web_context.get());
  if (s.automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), &s);
  }
  s.ui.content.reset(webkit_user_content_manager_new());
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), !s.ctx.dev_server_url.empty());
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // The interface is a form with a few small animations. With accelerated compositing every frame of a
  // spinning upload mark is composited with OpenGL, and where there is no GPU (virtual machines, remote
  // desktops) that runs in software and keeps most of a core busy for as long as an upload runs, slowing
  // the upload itself. Painting without it costs a small fraction of that.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  s.ui.view = ref_sink(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager", s.ui.content.get(),
                   "settings", settings.get(), "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr)));
  WebKitWebView* view = s.ui.view.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  // The web view asks to close when a WebDriver session ends: that closes the window, as the user would.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                     if (GtkWindow* w = window_of(d)) gtk_window_close(w);
                   }),
                   &s);
  connect_drop_handling(s);
  connect_network_monitor(s);
  s.dispatcher->set_event_sink([&s](const std::string& name, bridge::Json detail) {
    struct Event {
      ShellState* shell;
      std::string name;
      bridge::Json detail;
    };
    auto* event = new Event{&s, name, std::move(detail)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          std::unique_ptr<Event> e(static_cast<Event*>(data));
          emit_page_event(*e->shell, e->name, e->detail);
          return G_SOURCE_REMOVE;
        },
        event, nullptr);
  });

  s.ui.window = ref(gtk_application_window_new(app));
  GtkWindow* window = GTK_WINDOW(s.ui.window.get());
  connect_quit_guard(s);
  connect_keep_awake(s);
  // The title is fixed: the page's own title never reaches the window.
  gtk_window_set_title(window, s.ctx.window.title.c_str());
  // The menu bar is the window's own widget here, above the page: the sizes are the page's, so the
  // window is as much taller as the menu bar is high.
  GObjectPtr<GMenuModel> menu = install_menu(s);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  GtkWidget* menubar = gtk_menu_bar_new_from_model(menu.get());
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
  connect_recovery(s, GTK_BOX(column), 1);
  gtk_container_add(GTK_CONTAINER(window), column);
  // The notice of a finished run names patients: it goes once the user is back at the window.
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer d) {
                     ShellState& state = *static_cast<ShellState*>(d);
                     if (state.notifier && gtk_window_is_active(GTK_WINDOW(w))) state.notifier->window_focused();
                   }),
                   &s);
  gtk_widget_show_all(column);
  int menu_height = 0;
  gtk_widget_get_preferred_height(menubar, nullptr, &menu_height);
  gtk_window_set_default_size(window, s.ctx.window.width, s.ctx.window.height + menu_height);
  GdkGeometry hints{};
  hints.min_width = s.ctx.window.min_width;
  hints.min_height = s.ctx.window.min_height + menu_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_icon(window, icon_pixbuf(s.ctx.icon).get());

  webkit_web_view_load_uri(view, start_uri(s).c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Notifications through whatever serves them on this desktop (GNOME Shell, a freedesktop.org notification
// server, the portal). Clicking one runs "app.present-window". Named as the default action, since a
// freedesktop.org server reports a click only for a notification that lists one.
class WindowDesktop final : public notifications::Desktop {
 public:
  explicit WindowDesktop(ShellState& s) : s_(s) {}

  // False as well before the window exists.
  bool window_focused() override { return s_.ui.window && gtk_window_is_active(GTK_WINDOW(s_.ui.window.get())); }

  void show(const std::string& id, const std::string& title) override {
    GObjectPtr<GNotification> notification(g_notification_new(title.c_str()));
    // The application's identifier doubles as the icon's name in the desktop's icon theme, as in
    // the about dialog.
    GObjectPtr<GIcon> icon(g_themed_icon_new(s_.ctx.identifier.c_str()));
    g_notification_set_icon(notification.get(), icon.get());
    // Must match the action run() adds as "present-window", with the "app." prefix in front.
    g_notification_set_default_action(notification.get(), "app.present-window");
    g_application_send_notification(G_APPLICATION(s_.ui.app.get()), id.c_str(), notification.get());
  }

  void withdraw(const std::string& id) override {
    g_application_withdraw_notification(G_APPLICATION(s_.ui.app.get()), id.c_str());
  }

 private:
  // Belongs to run(), which declares it before the desktop, so it is destroyed after it.
  ShellState& s_;
};

}  // namespace

std::string start_uri(const ShellState& s) {
  return s.ctx.dev_server_url.empty() ? std::string(context::own_origin) + "/" + s.ctx.window.start_page
                                      : s.ctx.dev_server_url;
}

namespace {

// GApplication's argc and argv from the program's own arguments.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& arguments) : arguments_(arguments) {
    for (auto& argument : arguments_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
  }
  int count() const { return static_cast<int>(arguments_.size()); }
  char** values() { return pointers_.data(); }

 private:
  std::vector<std::string> arguments_;
  std::vector<char*> pointers_;
};

constexpr const char* no_folder_text = "--watch-folder needs the path of a folder to watch.";

// "--watch-folder PATH" on its way to the running instance. It opens no window, so it needs no display;
// with no instance running, nobody is signed in.
std::expected<int, std::string> hand_over_watch_folder(const std::vector<std::string>& arguments,
                                                       const std::string& folder) {
  auto complain = [](const std::string& message) {
    std::fprintf(stderr, "tarnwick-uploader: %s\n", message.c_str());
    return 1;
  };
  if (folder.empty()) return complain(no_folder_text);
  GObjectPtr<GApplication> app(g_application_new(context::identifier, G_APPLICATION_HANDLES_COMMAND_LINE));
  GError* raw_error = nullptr;
  if (!g_application_register(app.get(), nullptr, &raw_error)) {
    GErrorPtr failure(raw_error);
    return std::unexpected(std::string("cannot register the application: ") + failure->message);
  }
  if (!g_application_get_is_remote(app.get())) {
    // The folder is judged first: a mistyped path is worth knowing about before signing in.
    GObjectPtr<GFile> file(g_file_new_for_commandline_arg(folder.c_str()));
    GCharPtr path(g_file_get_path(file.get()));
    const bool readable = path && watch_folders::is_readable_folder(path.get());
    return complain(readable ? watch_folders::command_line_nobody_text
                             : watch_folders::not_a_readable_folder_text(folder));
  }
  Argv argv(arguments);
  return g_application_run(app.get(), argv.count(), argv.values());
}

using HeldCommandLine = std::shared_ptr<GApplicationCommandLine>;

// Tells the caller how adding its folder went, on the main thread. The caller waits for as long as its
// command line object lives, and ends with the status set last.
void answer_command_line(HeldCommandLine line, watch_folders::CommandLineOutcome outcome) {
  struct Answer {
    HeldCommandLine line;
    watch_folders::CommandLineOutcome outcome;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
        GApplicationCommandLine* line = answer->line.get();
        if (answer->outcome.status == 0) {
          g_application_command_line_print(line, "%s\n", answer->outcome.message.c_str());
        } else {
          g_application_command_line_printerr(line, "tarnwick-uploader: %s\n", answer->outcome.message.c_str());
        }
        g_application_command_line_set_exit_status(line, answer->outcome.status);
        return G_SOURCE_REMOVE;
      },
      new Answer{std::move(line), std::move(outcome)}, nullptr);
}

// A start of the program reached this instance: its own first start, or another start since (the one
// instance rule hands those over). A plain start shows the window; "--watch-folder PATH" watches the
// folder for the signed-in user, PATH taken from where the caller stood.
int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  gint count = 0;
  GStrvPtr values(g_application_command_line_get_arguments(line, &count));
  const std::vector<std::string> arguments(values.get(), values.get() + count);
  const auto folder = watch_folders::watch_folder_argument(arguments);
  if (!folder) {
    g_application_activate(app);
    return 0;
  }
  if (folder->empty()) {
    g_application_command_line_printerr(line, "tarnwick-uploader: %s\n", no_folder_text);
    return 1;
  }
  GObjectPtr<GFile> file(g_application_command_line_create_file_for_arg(line, folder->c_str()));
  GCharPtr path(g_file_get_path(file.get()));
  if (!path || !s.watch) {
    g_application_command_line_printerr(line, "tarnwick-uploader: %s\n",
                                        watch_folders::not_a_readable_folder_text(*folder).c_str());
    return 1;
  }
  // The folder is looked at on the module's thread, never here.
  HeldCommandLine held(G_APPLICATION_COMMAND_LINE(g_object_ref(line)),
                       [](GApplicationCommandLine* l) { g_object_unref(l); });
  s.watch->add_from_command_line(
      path.get(), watch_folders::include_existing_argument(arguments),
      [held](watch_folders::CommandLineOutcome outcome) { answer_command_line(held, std::move(outcome)); });
  return 0;
}

}  // namespace

std::expected<int, std::string> run(const std::vector<std::string>& arguments, const std::function<Setup()>& assemble) {
  if (const auto folder = watch_folders::watch_folder_argument(arguments))
    return hand_over_watch_folder(arguments, *folder);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to initialise GTK: cannot open the display");
  // Registering claims the identifier on the session bus, or finds the instance that holds it. Runs under
  // WebDriver take part as well: the driver's own start is the first one in its session.
  GObjectPtr<GtkApplication> app(gtk_application_new(context::identifier, G_APPLICATION_HANDLES_COMMAND_LINE));
  GError* raw_error = nullptr;
  if (!g_application_register(G_APPLICATION(app.get()), nullptr, &raw_error)) {
    GErrorPtr failure(raw_error);
    return std::unexpected(std::string("cannot register the application: ") + failure->message);
  }
  Argv argv(arguments);
  if (g_application_get_is_remote(G_APPLICATION(app.get()))) {
    // Hands the command line to the running instance, which presents its window, and ends as it says.
    return g_application_run(G_APPLICATION(app.get()), argv.count(), argv.values());
  }

  Setup setup = assemble();
  ShellState s;
  s.ctx = std::move(setup.context);
  s.dispatcher = std::move(setup.dispatcher);
  s.grants = std::move(setup.grants);
  s.notifier = setup.notifier;
  s.watch = setup.watch;
  s.automation = s.ctx.automation && setup.automation;
  s.timings = setup.timings;
  s.save_before_quit = std::move(setup.save_before_quit);
  s.keep_awake = setup.keep_awake;
  s.ui.app = std::move(app);
  connect_session_end(s);
  GApplication* application = G_APPLICATION(s.ui.app.get());
  g_set_application_name(s.ctx.package.name.c_str());
  gtk_window_set_default_icon_name(s.ctx.identifier.c_str());
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &s);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &s);
  add_action(G_ACTION_MAP(application), "present-window", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               if (GtkWindow* w = window_of(d)) gtk_window_present(w);
             }),
             &s);
  WindowDesktop desktop(s);
  if (setup.notifier) setup.notifier->attach(&desktop);
  const auto chooser = make_folder_chooser(s);
  if (setup.watch) setup.watch->attach(chooser.get());
  const int status = g_application_run(application, argv.count(), argv.values());
  if (setup.watch) setup.watch->attach(nullptr);
  if (setup.notifier) setup.notifier->attach(nullptr);
  s.dispatcher->exit();
  if (status != 0) return std::unexpected("the application ended with status " + std::to_string(status));
  return 0;
}

}  // namespace tarnwick::shell
