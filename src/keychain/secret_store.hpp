// The seam between the credential commands and the platform's secret storage: one secret per account
// under the application's service name. The desktop keyring is the real backend; tests put in their own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::keychain {

struct StorageError {
  enum class Kind {
    no_access,  // the storage could not be reached or opened: no service, no bus, a locked collection
    failure,    // the storage answered with any other failure, a dismissed prompt included
  };
  Kind kind = Kind::failure;
  std::string message;  // the system's own description
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret bytes kept for `account`, or nullopt when there is no item.
  virtual StorageResult<std::optional<std::string>> find(const std::string& account) = 0;
  // Creates the item for `account`, or replaces the secret of the existing one.
  virtual StorageResult<void> save(const std::string& account, std::string_view secret) = 0;
  // Deletes the item for `account`; having none is success.
  virtual StorageResult<void> remove(const std::string& account) = 0;
};

}  // namespace tarnwick::keychain
