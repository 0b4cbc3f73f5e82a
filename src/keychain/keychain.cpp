// Placeholder until the vault lands.
#include "keychain/keychain.hpp"

namespace tarnwick::keychain {
std::optional<bridge::Answer> handle_command(const bridge::Call&) { return std::nullopt; }
}  // namespace tarnwick::keychain
