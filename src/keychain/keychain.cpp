// The credential commands. They keep nothing between calls; every argument is bound before the keyring is
// touched, so a bad call never half-changes it.
#include "keychain/keychain.hpp"

#include <pthread.h>

#include <atomic>

#include "bridge/args.hpp"
#include "context/context.hpp"
#include "keychain/libsecret_store.hpp"
#include "lib/text.hpp"

namespace tarnwick::keychain {

namespace {

using bridge::Answer;

// Every text the page can see from the vault.
const char* const empty_account_text = "Attribute user is invalid: cannot be empty";
const char* const not_utf8_text = "Data is not UTF-8 encoded";

std::string failure_text(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::no_access:
      return "Couldn't access platform secure storage: " + error.message;
    case StorageError::Kind::failure:
      break;
  }
  return "Platform secure storage failure: " + error.message;
}

// The result has two layers: the outer test catches a storage error, the inner one a missing item,
// which is a successful null answer and not a failure.
Answer get_credentials(const std::string& email, SecretStore& store) {
  auto secret = store.find(email);
  if (!secret) return Answer::fail(failure_text(secret.error()));
  if (!*secret) return Answer::ok(nullptr);
  if (!text::is_utf8(**secret)) return Answer::fail(not_utf8_text);
  return Answer::ok(std::move(**secret));
}

Answer store_credentials(const std::string& email, const std::string& token, SecretStore& store) {
  auto saved = store.save(email, token);
  return saved ? Answer::ok(nullptr) : Answer::fail(failure_text(saved.error()));
}

Answer delete_credentials(const std::string& email, SecretStore& store) {
  auto removed = store.remove(email);
  return removed ? Answer::ok(nullptr) : Answer::fail(failure_text(removed.error()));
}

// Must list the same names as handle_command_with: a queued job dereferences that function's
// optional without checking it, relying on this test having passed.
bool is_credential_command(const std::string& name) {
  return name == "get_credentials" || name == "store_credentials" || name == "delete_credentials";
}

// Never destroyed: a keyring call still waiting on a prompt when the program ends must not hold up its exit.
CredentialVault& desktop_vault();

}  // namespace

std::optional<Answer> handle_command_with(const bridge::Call& call, SecretStore& store) {
  const bool get = call.name == "get_credentials";
  const bool save = call.name == "store_credentials";
  const bool remove = call.name == "delete_credentials";
  if (!get && !save && !remove) return std::nullopt;

  const bridge::Args args(call);
  const auto email = args.read_text("email");
  if (!email) return Answer::fail(email.error());
  std::string token;
  if (save) {
    auto given = args.read_text("token");
    if (!given) return Answer::fail(given.error());
    token = std::move(*given);
  }
  if (email->empty()) return Answer::fail(empty_account_text);

  if (get) return get_credentials(*email, store);
  if (save) return store_credentials(*email, token, store);
  return delete_credentials(*email, store);
}

// The thread starts inside the initializer list and uses the lock, queue and flags at once;
// thread_ is declared last in the class so that they are all constructed first.
CredentialVault::CredentialVault(std::unique_ptr<SecretStore> store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

CredentialVault::~CredentialVault() {
  {
    // Setting the flag under the lock keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool CredentialVault::start(const bridge::Call& call, bridge::Reply reply) {
  if (!is_credential_command(call.name)) return false;
  {
    std::lock_guard guard(lock_);
    // The call is copied into the job because the job may run after the caller's reference has
    // ended.
    jobs_.push_back([this, call, reply = std::move(reply)] { reply(*handle_command_with(call, *store_)); });
  }
  // The worker and wait_idle share this condition variable, so waking just one thread could pick a
  // wait_idle caller and leave the job unnoticed.
  changed_.notify_all();
  return true;
}

bool CredentialVault::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // An empty queue is not enough: a lone running job has already been popped, so jobs_ is empty
  // while busy_ is still true.
  return changed_.wait_for(guard, limit, [this] { return jobs_.empty() && !busy_; });
}

void CredentialVault::run() {
  pthread_setname_np(pthread_self(), "keychain");
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and everything started has been answered
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // The job runs unlocked so that start can queue more calls during a slow keyring operation,
    // even from within a reply.
    guard.unlock();
    job();
    guard.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

namespace {
// Lets finish_started tell whether a vault exists without creating one, and its thread, just to
// wait on it.
std::atomic<bool> desktop_vault_made{false};

CredentialVault& desktop_vault() {
  static CredentialVault* const vault = [] {
    desktop_vault_made = true;
    return new CredentialVault(make_libsecret_store(context::identifier));
  }();
  return *vault;
}
}  // namespace

bool start_command(const bridge::Call& call, bridge::Reply reply) {
  if (!is_credential_command(call.name)) return false;
  return desktop_vault().start(call, std::move(reply));
}

void finish_started(std::chrono::milliseconds limit) {
  // The wait's result is dropped, so once the limit passes control returns even if calls are still
  // unanswered.
  if (desktop_vault_made) desktop_vault().wait_idle(limit);
}

}  // namespace tarnwick::keychain
