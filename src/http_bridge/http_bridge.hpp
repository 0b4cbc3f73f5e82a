// The "plugin:http|..." commands: fetch through the host with an allow-list and one cookie jar.
#pragma once

#include <memory>
#include <string>

#include "bridge/bridge.hpp"

namespace tarnwick::http_bridge {

// `own_origin` is the Origin sent for requests made by the app's own pages ("tarnwick://localhost").
std::shared_ptr<bridge::Module> make_module(const std::string& own_origin);

}  // namespace tarnwick::http_bridge
