// The page's commands on granted files: whether they can still be sent, and their first bytes.
#pragma once

#include <memory>

#include "bridge/bridge.hpp"
#include "file_grants/grants.hpp"

namespace tarnwick::file_grants {

std::shared_ptr<bridge::Module> make_module(std::shared_ptr<GrantTable> table);

}  // namespace tarnwick::file_grants
