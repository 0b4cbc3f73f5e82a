// The window: GTK application, the one window "main", its web view, the menu, notifications and the
// automation seam.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

// Given to the app's own pages only (the script's allow list), before any of their scripts run.
constexpr const char* page_script_template = R"JS(
(() => {
  const bridge = Object.freeze({ key: "@KEY@", commandBase: "@ORIGIN@/__cmd/" });
  Object.defineProperty(window, "__TARNWICK__", { value: bridge, enumerable: false });
  window.__tarnwickNetworkAvailable = @NETWORK@;
})();
)JS";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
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
  const char* current = webkit_web_view_get_uri(s.view);
  auto without_fragment = [](const char* u) {
    std::string t = u ? u : "";
    return t.substr(0, t.find('#'));
  };
  if (!current || without_fragment(current) != without_fragment(uri) || !std::string(uri).contains('#')) {
    start_new_page(s);
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void add_action(GActionMap* map, const char* name, GCallback callback, gpointer data) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", callback, data);
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

void editing(ShellState& s, const char* command) { webkit_web_view_execute_editing_command(s.view, command); }

void show_about(GSimpleAction*, GVariant*, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  gtk_show_about_dialog(GTK_WINDOW(s.window), "program-name", s.ctx.package.name.c_str(), "version",
                        s.ctx.package.version_text.c_str(), "comments", s.ctx.package.description.c_str(),
                        "logo-icon-name", s.ctx.identifier.c_str(), nullptr);
}

// Installs the actions and accelerators and returns the menu bar's model.
GMenuModel* install_menu(ShellState& s) {
  GActionMap* app = G_ACTION_MAP(s.app);
  add_action(app, "about", G_CALLBACK(show_about), &s);
  add_action(app, "hide", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               gtk_window_iconify(GTK_WINDOW(static_cast<ShellState*>(d)->window));
             }), &s);
  add_action(app, "quit", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               g_application_quit(G_APPLICATION(static_cast<ShellState*>(d)->app));
             }), &s);
  add_action(app, "close-window", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               gtk_window_close(GTK_WINDOW(static_cast<ShellState*>(d)->window));
             }), &s);
  add_action(app, "minimize", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               gtk_window_iconify(GTK_WINDOW(static_cast<ShellState*>(d)->window));
             }), &s);
  add_action(app, "zoom", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               GtkWindow* w = GTK_WINDOW(static_cast<ShellState*>(d)->window);
               if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w); else gtk_window_maximize(w);
             }), &s);
  add_action(app, "fullscreen", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               auto* st = static_cast<ShellState*>(d);
               GdkWindow* gw = gtk_widget_get_window(st->window);
               if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) {
                 gtk_window_unfullscreen(GTK_WINDOW(st->window));
               } else {
                 gtk_window_fullscreen(GTK_WINDOW(st->window));
               }
             }), &s);
  struct Edit { const char* action; const char* command; };
  static const Edit edits[] = {{"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
                               {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
                               {"paste", WEBKIT_EDITING_COMMAND_PASTE},
                               {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const Edit& e : edits) {
    GSimpleAction* action = g_simple_action_new(e.action, nullptr);
    g_object_set_data(G_OBJECT(action), "editing-command", const_cast<char*>(e.command));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer d) {
                       editing(*static_cast<ShellState*>(d),
                               static_cast<const char*>(g_object_get_data(G_OBJECT(a), "editing-command")));
                     }), &s);
    g_action_map_add_action(app, G_ACTION(action));
    g_object_unref(action);
  }

  struct Accel { const char* action; const char* keys[3]; };
  static const Accel accels[] = {
      {"app.quit", {"<Control>q", nullptr}},           {"app.close-window", {"<Control>w", nullptr}},
      {"app.undo", {"<Control>z", nullptr}},           {"app.redo", {"<Control><Shift>z", nullptr}},
      {"app.cut", {"<Control>x", nullptr}},            {"app.copy", {"<Control>c", nullptr}},
      {"app.paste", {"<Control>v", nullptr}},          {"app.select-all", {"<Control>a", nullptr}},
      {"app.fullscreen", {"F11", nullptr}},            {"app.minimize", {"<Control>m", nullptr}},
  };
  for (const Accel& a : accels) gtk_application_set_accels_for_action(s.app, a.action, a.keys);

  const std::string name = s.ctx.package.name;
  GMenu* bar = g_menu_new();
  auto section = [](std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* m = g_menu_new();
    for (auto& [label, action] : items) g_menu_append(m, label, action);
    return m;
  };
  auto submenu = [&](const char* label, std::initializer_list<GMenu*> sections) {
    GMenu* m = g_menu_new();
    for (GMenu* sec : sections) {
      g_menu_append_section(m, nullptr, G_MENU_MODEL(sec));
      g_object_unref(sec);
    }
    g_menu_append_submenu(bar, label, G_MENU_MODEL(m));
    g_object_unref(m);
  };
  const std::string about = "About " + name, hide = "Hide " + name, quit = "Quit " + name;
  submenu(name.c_str(), {section({{about.c_str(), "app.about"}}), section({{hide.c_str(), "app.hide"}}),
                         section({{quit.c_str(), "app.quit"}})});
  submenu("File", {section({{"Close Window", "app.close-window"}})});
  submenu("Edit", {section({{"Undo", "app.undo"}, {"Redo", "app.redo"}}),
                   section({{"Cut", "app.cut"}, {"Copy", "app.copy"}, {"Paste", "app.paste"},
                            {"Select All", "app.select-all"}})});
  submenu("View", {section({{"Toggle Full Screen", "app.fullscreen"}})});
  submenu("Window", {section({{"Minimize", "app.minimize"}, {"Zoom", "app.zoom"}}),
                     section({{"Close Window", "app.close-window"}})});
  submenu("Help", {section({{about.c_str(), "app.about"}})});
  return G_MENU_MODEL(bar);
}

GdkPixbuf* icon_pixbuf(const context::Icon& icon) {
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                  [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                  copy);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ShellState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s.ctx.package.name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(s.ctx.package.version.major),
                                      static_cast<guint64>(s.ctx.package.version.minor),
                                      static_cast<guint64>(s.ctx.package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &s);
}

void on_activate(GtkApplication* app, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  if (s.window) {
    gtk_window_present(GTK_WINDOW(s.window));
    return;
  }
  WebKitWebContext* web_context = webkit_web_context_new();
  register_scheme(s, web_context);
  if (s.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &s);
  }
  s.content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, !s.ctx.dev_server_url.empty());
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The interface is a form with a few small animations. With accelerated compositing every frame of a
  // spinning upload mark is composited with OpenGL, and where there is no GPU (virtual machines, remote
  // desktops) that runs in software and keeps most of a core busy for as long as an upload runs, slowing
  // the upload itself. Painting without it costs a small fraction of that.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        s.content, "settings", settings, "is-controlled-by-automation",
                                        s.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(web_context);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  // The web view asks to close when a WebDriver session ends: that closes the window, as the user would.
  g_signal_connect(s.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                     auto* st = static_cast<ShellState*>(d);
                     if (st->window) gtk_window_close(GTK_WINDOW(st->window));
                   }), &s);
  connect_drop_handling(s);
  connect_network_monitor(s);

  s.window = gtk_application_window_new(app);
  GtkWindow* window = GTK_WINDOW(s.window);
  // The title is fixed: the page's own title never reaches the window.
  gtk_window_set_title(window, s.ctx.window.title.c_str());
  // The menu bar is the window's own widget here, above the page: the sizes are the page's, so the
  // window is as much taller as the menu bar is high.
  GMenuModel* menu = install_menu(s);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(s.window), FALSE);
  GtkWidget* menubar = gtk_menu_bar_new_from_model(menu);
  g_object_unref(menu);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(s.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(s.window), column);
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
  GdkPixbuf* icon = icon_pixbuf(s.ctx.icon);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);

  const std::string start = s.ctx.dev_server_url.empty()
                                ? std::string(context::own_origin) + "/" + s.ctx.window.start_page
                                : s.ctx.dev_server_url;
  webkit_web_view_load_uri(s.view, start.c_str());
  gtk_widget_show_all(s.window);
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
}

// Notifications through whatever serves them on this desktop (GNOME Shell, a freedesktop.org notification
// server, the portal). Clicking one runs "app.present-window". Named as the default action, since a
// freedesktop.org server reports a click only for a notification that lists one.
class WindowDesktop final : public notifications::Desktop {
 public:
  explicit WindowDesktop(ShellState& s) : s_(s) {}

  bool window_focused() override { return s_.window && gtk_window_is_active(GTK_WINDOW(s_.window)); }

  void show(const std::string& id, const std::string& title) override {
    GObjectPtr<GNotification> notification(g_notification_new(title.c_str()));
    GObjectPtr<GIcon> icon(g_themed_icon_new(s_.ctx.identifier.c_str()));
    g_notification_set_icon(notification.get(), icon.get());
    g_notification_set_default_action(notification.get(), "app.present-window");
    g_application_send_notification(G_APPLICATION(s_.app), id.c_str(), notification.get());
  }

 private:
  ShellState& s_;
};

}  // namespace

void install_page_scripts(ShellState& s) {
  webkit_user_content_manager_remove_all_scripts(s.content);
  std::string source = replace_all(page_script_template, "@KEY@", s.page_key) + drop_page_script;
  source = replace_all(source, "@NETWORK@", network_available(s) ? "true" : "false");
  source = replace_all(source, "@ORIGIN@", context::own_origin);
  std::string own = std::string(context::own_origin) + "/*";
  std::string dev = s.ctx.dev_server_url.empty() ? std::string() : s.ctx.dev_server_url + "*";
  const char* allow[] = {own.c_str(), dev.empty() ? nullptr : dev.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
}

int run(const std::function<Setup()>& assemble, std::string& error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "failed to initialise GTK: cannot open the display";
    return 101;
  }
  // Registering claims the identifier on the session bus, or finds the instance that holds it. Runs under
  // WebDriver take part as well: the driver's own start is the first one in its session.
  GObjectPtr<GtkApplication> app(gtk_application_new(context::identifier, G_APPLICATION_DEFAULT_FLAGS));
  GError* raw_error = nullptr;
  if (!g_application_register(G_APPLICATION(app.get()), nullptr, &raw_error)) {
    GErrorPtr failure(raw_error);
    error = std::string("cannot register the application: ") + failure->message;
    return 101;
  }
  if (g_application_get_is_remote(G_APPLICATION(app.get()))) {
    // Sends the running instance "activate" (it presents its window) and returns once that went out.
    const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
    if (status != 0) error = "handing over to the running instance ended with status " + std::to_string(status);
    return status == 0 ? 0 : 101;
  }

  Setup setup = assemble();
  ShellState s;
  s.ctx = std::move(setup.context);
  s.dispatcher = std::move(setup.dispatcher);
  s.grants = std::move(setup.grants);
  s.automation = s.ctx.automation && setup.automation;
  s.app = app.get();
  g_set_application_name(s.ctx.package.name.c_str());
  gtk_window_set_default_icon_name(s.ctx.identifier.c_str());
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), &s);
  add_action(G_ACTION_MAP(s.app), "present-window", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
               auto* st = static_cast<ShellState*>(d);
               if (st->window) gtk_window_present(GTK_WINDOW(st->window));
             }), &s);
  WindowDesktop desktop(s);
  if (setup.notifier) setup.notifier->attach(&desktop);
  int status = g_application_run(G_APPLICATION(s.app), 0, nullptr);
  if (setup.notifier) setup.notifier->attach(nullptr);
  s.dispatcher->exit();
  if (status != 0) {
    error = "the application ended with status " + std::to_string(status);
    return 101;
  }
  return 0;
}

}  // namespace tarnwick::shell
