// The page's commands on grants: keep them for a later run, or let them go.
#pragma once

#include <memory>

#include "bridge/bridge.hpp"
#include "file_grants/grants.hpp"

namespace tarnwick::file_grants {

std::shared_ptr<bridge::Module> make_module(std::shared_ptr<GrantTable> table);

}  // namespace tarnwick::file_grants
