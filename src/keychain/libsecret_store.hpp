// The desktop keyring through libsecret (Secret Service API): items with the attributes `service` and
// `account`, in the default collection.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "keychain/secret_store.hpp"

namespace tarnwick::keychain {

std::unique_ptr<SecretStore> make_libsecret_store(std::string service);

// Sorts a GError from libsecret, GDBus or GIO into the two kinds of storage failure, with the system's
// message (a remote D-Bus error loses its "GDBus.Error:name:" prefix).
StorageError classify(const GError* error);

}  // namespace tarnwick::keychain
