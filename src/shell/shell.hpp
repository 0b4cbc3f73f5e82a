// The window shell: one GTK window around a WebKit web view, the app's custom scheme, the command bridge
// transport and the application menu. The only part of the host that knows GTK and WebKit.
#pragma once

#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "context/context.hpp"
#include "file_grants/grants.hpp"

namespace tarnwick::shell {

struct Setup {
  context::AppContext context;
  std::shared_ptr<bridge::Dispatcher> dispatcher;
  std::shared_ptr<file_grants::GrantTable> grants;  // shared with the HTTP bridge, which streams them
};

// Creates the window and runs the event loop until the application ends, then runs the dispatcher's exit
// work and returns 0. When the shell cannot start (no display, say) it returns non-zero with `error` set.
int run(Setup setup, std::string& error);

}  // namespace tarnwick::shell
