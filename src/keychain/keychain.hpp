// The program's own commands get_credentials, store_credentials and delete_credentials: one session
// token per e-mail address in the desktop keyring.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/bridge.hpp"
#include "keychain/secret_store.hpp"

namespace tarnwick::keychain {

// Starts one of the three credential commands against the desktop keyring and returns at once; `reply` is
// called from the vault's own thread. False, without calling `reply`, for any other name.
bool start_command(const bridge::Call& call, bridge::Reply reply);

// Gives the calls already started up to `limit` to be answered, so that a token stored just before the
// window closed is not lost at exit.
void finish_started(std::chrono::milliseconds limit);

// Runs one of the three credential commands over `store` on the calling thread; nullopt for any other name.
std::optional<bridge::Answer> handle_command_with(const bridge::Call& call, SecretStore& store);

// The credential commands over one secret store, run on a thread of the vault's own: the keyring may wait
// on an unlock prompt or a slow Secret Service, and the caller (the window's thread) must not wait with it.
// Calls run one after another in the order they were started, so a read after a store sees the token.
class CredentialVault {
 public:
  explicit CredentialVault(std::unique_ptr<SecretStore> store);
  ~CredentialVault();  // answers the calls already started, then ends the thread
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;

  bool start(const bridge::Call& call, bridge::Reply reply);
  // True when every call started before it has been answered within `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void run();

  std::unique_ptr<SecretStore> store_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by lock_
  bool busy_ = false;                       // guarded by lock_
  bool stopping_ = false;                   // guarded by lock_
  std::thread thread_;
};

}  // namespace tarnwick::keychain
