// Whether the network is there, as the desktop sees it (GNetworkMonitor: NetworkManager, or the kernel's
// routes), handed to the page so that the upload queue waits instead of spending its tries while the
// network is gone. A service on this machine is always within reach.
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

bool service_is_local(const ShellState& s) {
  const std::string& origin = s.ctx.service_origin;
  for (const char* local : {"://localhost", "://127.", "://[::1]"}) {
    if (origin.find(local) != std::string::npos) return true;
  }
  return false;
}

void on_network_changed(GNetworkMonitor*, gboolean, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  emit_page_event(s, "network", network_state(s));
}

}  // namespace

bridge::Json network_state(const ShellState& s) {
  const bool available =
      service_is_local(s) || g_network_monitor_get_network_available(g_network_monitor_get_default());
  return {{"available", available}};
}

void connect_network_monitor(ShellState& s) {
  g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), &s);
}

}  // namespace tarnwick::shell
