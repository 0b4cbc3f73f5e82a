// The program's own commands get_credentials, store_credentials and delete_credentials: one session
// token per e-mail address in the desktop keyring.
#pragma once

#include <optional>

#include "bridge/bridge.hpp"
#include "keychain/secret_store.hpp"

namespace tarnwick::keychain {

// Runs one of the three credential commands synchronously; nullopt for any other name.
std::optional<bridge::Answer> handle_command(const bridge::Call& call);

// The same over another secret store (tests).
std::optional<bridge::Answer> handle_command_with(const bridge::Call& call, SecretStore& store);

}  // namespace tarnwick::keychain
