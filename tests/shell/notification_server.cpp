// A freedesktop.org notification server for the end-to-end tests: owns org.freedesktop.Notifications on the
// session bus, prints "ready" once it does, then one JSON line per notification it is asked to show and a line
// "closed <id>" for each one it is asked to take away. A line "click <id>" on standard input reports a click
// on that notification's default action, as a desktop does.
#include <gio/gio.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks the arguments of an incoming call against these signatures before on_call runs. The
// format strings in on_call must therefore change together with this text.
constexpr const char* interface_xml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* iface = "org.freedesktop.Notifications";

GDBusConnection* bus = nullptr;
// The increment comes before use, so the first id is 1; 0 stays free to mean "replaces nothing" in
// Notify.
guint32 last_id = 0;

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe is held back in blocks, so without the flush a test waiting for "ready" could
  // wait forever.
  std::fflush(stdout);
}

void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "e2e", "tarnwick", "1", "1.2"));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    print_line("closed " + std::to_string(id));
    g_dbus_connection_emit_signal(connection, nullptr, path, iface, "NotificationClosed", g_variant_new("(uu)", id, 3u),
                                  nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    const gchar *app_name, *icon, *summary, *body;
    guint32 replaces = 0;
    GVariant *actions, *hints;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    nlohmann::json line = {
        {"appName", app_name}, {"summary", summary}, {"body", body}, {"actions", nlohmann::json::array()}};
    GVariantIter iter;
    const gchar* action;
    g_variant_iter_init(&iter, actions);
    while (g_variant_iter_next(&iter, "&s", &action)) line["actions"].push_back(action);
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) line["desktopEntry"] = entry;
    g_variant_unref(actions);
    g_variant_unref(hints);
    const guint32 id = replaces ? replaces : ++last_id;
    line["id"] = id;
    print_line(line.dump());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  if (g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) std::exit(0);
  std::string line = text;
  g_free(text);
  guint id = 0;
  constexpr std::string_view click = "click ";
  if (line.starts_with(click) &&
      std::from_chars(line.data() + click.size(), line.data() + line.size(), id).ec == std::errc()) {
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "ActionInvoked", g_variant_new("(us)", id, "default"),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the methods in place.
  g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, iface, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) { print_line("ready"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "another notification server holds the name\n");
        std::exit(1);
      },
      nullptr, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  // Hang-up is watched as well, so a closed pipe wakes on_input even when no data is left.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
