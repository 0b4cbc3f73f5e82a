// The program's own commands get_credentials, store_credentials and delete_credentials: one session
// token per e-mail address in the desktop keyring.
#pragma once

#include <optional>

#include "bridge/bridge.hpp"

namespace tarnwick::keychain {

// Runs one of the three credential commands synchronously; nullopt for any other name.
std::optional<bridge::Answer> handle_command(const bridge::Call& call);

}  // namespace tarnwick::keychain
