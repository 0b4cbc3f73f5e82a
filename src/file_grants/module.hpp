// The page's commands on granted files: whether they can still be sent, and their first bytes.
#pragma once

#include <chrono>
#include <memory>

#include "bridge/bridge.hpp"
#include "file_grants/access.hpp"
#include "file_grants/grants.hpp"

namespace tarnwick::file_grants {

// `stall_limit`: how long "check" waits for a file whose open makes no progress.
std::shared_ptr<bridge::Module> make_module(std::shared_ptr<GrantTable> table,
                                            std::chrono::milliseconds stall_limit = default_stall_limit);

}  // namespace tarnwick::file_grants
