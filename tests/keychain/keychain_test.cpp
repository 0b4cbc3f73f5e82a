// The credential commands: binding and failure texts through a secret store that fails on purpose, then
// the real thing against a gnome-keyring of the test's own (run_with_keyring.sh starts it), and real
// unreachable keyrings in child processes.
#include "keychain/keychain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keychain/libsecret_store.hpp"
#include "support/temp_folder.hpp"

// Checks the credential commands at three depths, with each answer reduced to one line of text
// that tables and child processes can compare. Binding and failure texts run on the calling thread
// against an in-memory store; queueing and order run through a vault whose store is held back by a
// promise; the rest goes through start_command to libsecret and a running keyring. The executable
// also starts itself again: main looks for a child mode before GoogleTest does, the child prints
// its outcomes, and run_child hands that text back to the test. Tests that write to a keyring in
// this process are skipped unless TARNWICK_TEST_KEYRING is set.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarnwick::bridge::Answer;
using tarnwick::bridge::Call;
using tarnwick::bridge::Json;
using tarnwick::keychain::CredentialVault;
using tarnwick::keychain::handle_command_with;
using tarnwick::keychain::SecretStore;
using tarnwick::keychain::StorageError;
using tarnwick::keychain::StorageResult;
using Kind = StorageError::Kind;

// Must equal the service attribute the store under test writes. With a different value secrets_for
// would find nothing, and the checks that expect an empty result would pass without proving
// anything.
constexpr const char* service = "co.tarnwick.uploader";

Call make_call(const std::string& name, Json args) {
  Call call;
  call.name = name;
  call.args = std::move(args);
  return call;
}

// Answer as one comparable text: "ok <json>" or "fail <text>".
std::string outcome(const Answer& answer) {
  // dump() writes JSON, so strings come out quoted: no stored secret reads `ok null`, while a
  // stored empty secret reads `ok ""`.
  return answer.failed() ? "fail " + answer.failure_text() : "ok " + answer.value.dump();
}

// Keeps items in memory and fails every operation with `failure` when one is set.
class FakeStore final : public SecretStore {
 public:
  std::map<std::string, std::string> items;
  std::optional<StorageError> failure;
  // Counted before the failure check, so a failing operation counts too. Zero therefore means that
  // the command was turned down before it reached the store.
  int calls = 0;

  StorageResult<std::optional<std::string>> find(const std::string& account) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    auto it = items.find(account);
    // A missing item is a successful result without a value, not an error; the command then
    // answers null.
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  StorageResult<void> save(const std::string& account, std::string_view secret) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    items[account] = std::string(secret);
    return {};
  }
  StorageResult<void> remove(const std::string& account) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    // Erasing an absent key does nothing, so removing an unknown account succeeds as well.
    items.erase(account);
    return {};
  }
};

std::string run(SecretStore& store, const std::string& name, Json args) {
  // Runs on the calling thread, without a vault. An empty result means the name is not a
  // credential command, which is different from a command that failed.
  auto answer = handle_command_with(make_call(name, std::move(args)), store);
  return answer ? outcome(*answer) : "none";
}

// A command through the desktop keyring, as the bridge starts it, waiting for the answer from the vault's
// thread; "none" when the name is not a credential command.
std::string call_keyring(const std::string& name, Json args) {
  // A promise can only be moved, so a lambda holding it directly could not be copied. Sharing it
  // keeps the callback copyable and keeps the promise alive for as long as the callback exists.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  // The callback may run once at most, because a second set_value would throw. When the start is
  // refused, the function returns without waiting on the future.
  if (!tarnwick::keychain::start_command(make_call(name, std::move(args)),
                                         [answered](Answer a) { answered->set_value(std::move(a)); })) {
    return "none";
  }
  return outcome(answer.get());
}

// The expected call count shows where each request stopped. Bad arguments and an empty address
// must give 0, and a well-formed command gives exactly 1. Arguments are checked in order, so
// store_credentials with an empty object complains about `email`, not `token`. Unknown extra keys
// are ignored, and command names are case-sensitive.
TEST(CredentialCommands, BindArgumentsBeforeTouchingTheStore) {
  const std::string missing_email =
      "fail invalid args `email` for command `get_credentials`: command get_credentials missing required key email";
  struct Case {
    std::string name;
    Json args;
    std::string expected;
    int store_calls;
  };
  // A braced list of pairs such as {{"email", 5}} becomes a JSON object. Empty braces would become
  // null, so the empty object is spelled Json::object().
  const std::vector<Case> cases{
      {"get_credentials", Json::object(), missing_email, 0},
      {"get_credentials", Json::array({"a@b.co"}), missing_email, 0},
      {"get_credentials",
       {{"email", 5}},
       "fail invalid args `email` for command `get_credentials`: [json.exception.type_error.302] type must be "
       "string, but is number",
       0},
      {"get_credentials",
       {{"email", nullptr}},
       "fail invalid args `email` for command `get_credentials`: [json.exception.type_error.302] type must be "
       "string, but is null",
       0},
      {"store_credentials", Json::object(),
       "fail invalid args `email` for command `store_credentials`: command store_credentials missing required key "
       "email",
       0},
      {"store_credentials",
       {{"email", "a@b.co"}},
       "fail invalid args `token` for command `store_credentials`: command store_credentials missing required key "
       "token",
       0},
      {"store_credentials",
       {{"email", "a@b.co"}, {"token", true}},
       "fail invalid args `token` for command `store_credentials`: [json.exception.type_error.302] type must be "
       "string, but is boolean",
       0},
      {"delete_credentials",
       {{"mail", "a@b.co"}},
       "fail invalid args `email` for command `delete_credentials`: command delete_credentials missing required key "
       "email",
       0},
      {"get_credentials", {{"email", ""}}, "fail Attribute user is invalid: cannot be empty", 0},
      {"store_credentials", {{"email", ""}, {"token", "t"}}, "fail Attribute user is invalid: cannot be empty", 0},
      {"delete_credentials", {{"email", ""}}, "fail Attribute user is invalid: cannot be empty", 0},
      {"store_credentials", {{"email", "a@b.co"}, {"token", "t"}, {"remember", true}}, "ok null", 1},
      {"get_credentials", {{"email", "a@b.co"}, {"extra", 1}}, "ok null", 1},
      {"list_credentials", {{"email", "a@b.co"}}, "none", 0},
      {"Get_Credentials", {{"email", "a@b.co"}}, "none", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    // A new store for each row keeps the count at zero and the rows independent: the get with an
    // extra key expects null although an earlier row stored a token for the same address.
    FakeStore store;
    EXPECT_EQ(run(store, c.name, c.args), c.expected);
    EXPECT_EQ(store.calls, c.store_calls);
  }
}

// Runs every command against every failure, six combinations in all. The kind selects the leading
// sentence and the store's message follows it unchanged, whichever command was running.
TEST(CredentialCommands, StoreFailuresBecomeTheirTexts) {
  const std::vector<std::pair<std::string, Json>> commands{
      {"get_credentials", {{"email", "a@b.co"}}},
      {"store_credentials", {{"email", "a@b.co"}, {"token", "t"}}},
      {"delete_credentials", {{"email", "a@b.co"}}},
  };
  const std::vector<std::pair<StorageError, std::string>> failures{
      {{Kind::no_access, "The name is not activatable"},
       "fail Couldn't access platform secure storage: The name is not activatable"},
      {{Kind::failure, "Prompt was dismissed"}, "fail Platform secure storage failure: Prompt was dismissed"},
  };
  for (const auto& [name, args] : commands) {
    for (const auto& [failure, text] : failures) {
      SCOPED_TRACE(name + " / " + failure.message);
      FakeStore store;
      store.failure = failure;
      EXPECT_EQ(run(store, name, args), text);
    }
  }
}

// The bytes go straight into the fake's map, so only the reading side is tested. Each bad row
// breaks a different UTF-8 rule: c0 af decodes to 0x2f, which fits in one byte, and f4 90 80 80
// decodes to 0x110000, one past the last code point.
TEST(CredentialCommands, StoredSecretMustBeUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "ok \"\""},
      {"tök€n-😀", "ok \"tök€n-😀\""},
      {"\xff", "fail Data is not UTF-8 encoded"},
      {"ab\xc3", "fail Data is not UTF-8 encoded"},            // cut off
      {"\xc0\xaf", "fail Data is not UTF-8 encoded"},          // overlong '/'
      {"\xed\xa0\x80", "fail Data is not UTF-8 encoded"},      // a surrogate
      {"\xf4\x90\x80\x80", "fail Data is not UTF-8 encoded"},  // above U+10FFFF
  };
  for (const auto& [bytes, expected] : cases) {
    // PrintToString escapes the raw bytes, so a failing row can still be read in the test log.
    SCOPED_TRACE(testing::PrintToString(bytes));
    FakeStore store;
    store.items["a@b.co"] = bytes;
    EXPECT_EQ(run(store, "get_credentials", {{"email", "a@b.co"}}), expected);
  }
}

// A keyring that is slow to answer: each operation waits until the test lets it go, and notes its thread.
class SlowStore final : public SecretStore {
 public:
  std::map<std::string, std::string> items;
  std::promise<void> release;
  // Initialised from `release`, so it has to be declared after it. A shared future stays ready
  // once set: a single set_value lets the waiting operation and all later ones through.
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread::id> threads;  // written on the vault's thread, read after its answers arrived

  StorageResult<std::optional<std::string>> find(const std::string& account) override {
    wait();
    auto it = items.find(account);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  StorageResult<void> save(const std::string& account, std::string_view secret) override {
    wait();
    items[account] = std::string(secret);
    return {};
  }
  StorageResult<void> remove(const std::string& account) override {
    wait();
    items.erase(account);
    return {};
  }

 private:
  void wait() {
    // Recorded before blocking, so an operation leaves its thread id even while it is still held
    // back.
    threads.push_back(std::this_thread::get_id());
    released.wait();
  }
};

TEST(CredentialVault, StartingACallNeverWaitsOnTheKeyringAndAnswersKeepTheirOrder) {
  auto owned = std::make_unique<SlowStore>();
  // Taken before ownership moves into the vault. It is the test's only way to the store
  // afterwards, and is valid only while the vault keeps the store alive.
  SlowStore& store = *owned;
  CredentialVault vault(std::move(owned));
  std::vector<std::promise<Answer>> answers(4);
  const std::vector<std::pair<std::string, Json>> calls{
      {"store_credentials", {{"email", "slow@clinic.co"}, {"token", "t-1"}}},
      {"get_credentials", {{"email", "slow@clinic.co"}}},
      {"get_credentials", {{"mail", "slow@clinic.co"}}},
      {"delete_credentials", {{"email", "slow@clinic.co"}}},
  };
  // Started from a thread of the test's own, so that a vault that ran the keyring in the caller would show
  // up as a start that does not return, not as a test that hangs.
  auto starting = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Each callback fills the promise with its own index, so an answer delivered to the wrong
      // call would show up as a wrong text below.
      EXPECT_TRUE(vault.start(make_call(calls[i].first, calls[i].second),
                              [&answers, i](Answer a) { answers[i].set_value(std::move(a)); }));
    }
    return std::this_thread::get_id();
  });
  ASSERT_EQ(starting.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "starting a call waited for the keyring";
  const auto caller = starting.get();
  // Nothing has been released yet, so the first save cannot have finished and a zero timeout must
  // report that the vault is busy. This check has to stay before set_value.
  EXPECT_FALSE(vault.wait_idle(std::chrono::milliseconds(0)));
  store.release.set_value();

  // The texts prove the order: the get returns "t-1" only if it ran after the save and before the
  // delete. The third call passes `mail` instead of `email`, so it fails on its arguments, yet its
  // answer still comes through the callback.
  EXPECT_EQ(outcome(answers[0].get_future().get()), "ok null");
  EXPECT_EQ(outcome(answers[1].get_future().get()), "ok \"t-1\"");
  EXPECT_EQ(outcome(answers[2].get_future().get()),
            "fail invalid args `email` for command `get_credentials`: command get_credentials missing required key "
            "email");
  EXPECT_EQ(outcome(answers[3].get_future().get()), "ok null");
  // Waits instead of asking once, because receiving the last answer does not by itself prove that
  // the vault already counts as idle.
  EXPECT_TRUE(vault.wait_idle(std::chrono::seconds(60)));
  EXPECT_TRUE(store.items.empty());
  // Four calls but three store operations, because the one with the misspelled key never reaches
  // the store.
  ASSERT_EQ(store.threads.size(), 3u);
  for (auto id : store.threads) EXPECT_NE(id, caller);

  // A refused start must return false and leave the callback alone; the callback fails the test if
  // it is ever run.
  EXPECT_FALSE(vault.start(make_call("list_credentials", {{"email", "slow@clinic.co"}}),
                           [](Answer) { ADD_FAILURE() << "answered a command that is not the vault's"; }));
}

struct ErrorCase {
  GQuark domain;
  int code;
  std::string message;
  Kind kind;
  std::string expected_message;
};

// The error domain alone does not decide the kind. G_IO_ERROR_FAILED means no access but
// G_IO_ERROR_CANCELLED is a failure, and the D-Bus and libsecret domains are split in the same
// way. A change to classify has to look at the code as well.
TEST(LibsecretErrors, SortIntoNoAccessAndFailure) {
  const std::vector<ErrorCase> cases{
      {G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot autolaunch D-Bus without X11 $DISPLAY", Kind::no_access,
       "Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory", Kind::no_access,
       "Could not connect: No such file or directory"},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "The name is not activatable", Kind::no_access,
       "The name is not activatable"},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
       "Object does not exist at path “/org/freedesktop/secrets/collection/login”", Kind::no_access,
       "Object does not exist at path “/org/freedesktop/secrets/collection/login”"},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection", Kind::no_access,
       "Cannot create an item in a locked collection"},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "No such secret collection at path: /x", Kind::no_access,
       "No such secret collection at path: /x"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled", Kind::failure, "Operation was cancelled"},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, "received an invalid secret", Kind::failure, "received an invalid secret"},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "denied", Kind::failure, "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    GError* error = g_error_new_literal(c.domain, c.code, c.message.c_str());
    // The result must own its text, since the GError is freed before the message is compared.
    StorageError sorted = tarnwick::keychain::classify(error);
    g_error_free(error);
    EXPECT_EQ(sorted.kind, c.kind);
    EXPECT_EQ(sorted.message, c.expected_message);
  }

  // A remote error arrives with its D-Bus name in front of the message; the page sees the message alone.
  GError* remote = g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown",
                                                   "The name org.freedesktop.secrets was not provided");
  // GLib puts "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: " in front of the message
  // and maps the name to G_DBUS_ERROR_SERVICE_UNKNOWN. This case therefore checks both the sorting
  // and the removal of the prefix.
  StorageError sorted = tarnwick::keychain::classify(remote);
  g_error_free(remote);
  EXPECT_EQ(sorted.kind, Kind::no_access);
  EXPECT_EQ(sorted.message, "The name org.freedesktop.secrets was not provided");
}

// --- against gnome-keyring ---

// How another program would see our items: the same two attributes under a schema of its own.
const SecretSchema other_program_schema = {
    "org.example.OtherProgram",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

GHashTable* attributes_for(const std::string& account) {
  // The keys are string literals and get no free function, while every value is released with
  // g_free. That is why even the constant service name is duplicated. The caller owns the table
  // and must unref it.
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(attributes, const_cast<char*>("service"), g_strdup(service));
  g_hash_table_insert(attributes, const_cast<char*>("account"), g_strdup(account.c_str()));
  return attributes;
}

// The secrets of every item for `account`, as the keyring holds them.
std::vector<std::string> secrets_for(const std::string& account) {
  GHashTable* attributes = attributes_for(account);
  GError* error = nullptr;
  // The schema does not match on its name, so items written under another schema are found by
  // their two attributes. SECRET_SEARCH_ALL is essential: without it the search stops at one match
  // and a duplicate item would go unnoticed.
  GList* items = secret_password_searchv_sync(
      &other_program_schema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  std::vector<std::string> secrets;
  if (error) {
    ADD_FAILURE() << "search failed: " << error->message;
    g_error_free(error);
    return secrets;
  }
  for (GList* item = items; item; item = item->next) {
    SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(item->data), nullptr, nullptr);
    gsize length = 0;
    // An item whose secret cannot be retrieved still adds an empty string, so the size of the
    // result remains the number of items. The explicit length keeps zero bytes inside a secret.
    const gchar* bytes = value ? secret_value_get(value, &length) : "";
    secrets.emplace_back(bytes, length);
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return secrets;
}

class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also prevents the test body from running, which matters because these
    // bodies store and delete items.
    if (!std::getenv("TARNWICK_TEST_KEYRING")) {
      GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh (never the user's own keyring)";
    }
  }
  static std::string call(const std::string& name, Json args) { return call_keyring(name, std::move(args)); }
};

// Looks at the keyring from outside as well, since get_credentials returns one secret and could
// not reveal a second item left by the first store. The opening get expects null, so the keyring
// must not hold this address beforehand.
TEST_F(RealKeyring, StoreTwiceLeavesOneItemWithTheSecondToken) {
  EXPECT_EQ(call("get_credentials", {{"email", "twice@clinic.co"}}), "ok null");
  EXPECT_EQ(call("store_credentials", {{"email", "twice@clinic.co"}, {"token", "first-token"}}), "ok null");
  EXPECT_EQ(call("store_credentials", {{"email", "twice@clinic.co"}, {"token", "sëcond-tøken"}}), "ok null");
  EXPECT_EQ(secrets_for("twice@clinic.co"), std::vector<std::string>{"sëcond-tøken"});
  EXPECT_EQ(call("get_credentials", {{"email", "twice@clinic.co"}}), "ok \"sëcond-tøken\"");
}

TEST_F(RealKeyring, DeleteTwiceSucceeds) {
  ASSERT_EQ(call("store_credentials", {{"email", "gone@clinic.co"}, {"token", "t"}}), "ok null");
  EXPECT_EQ(call("delete_credentials", {{"email", "gone@clinic.co"}}), "ok null");
  // The item is already gone here, and deleting it again must still answer null, not an error.
  EXPECT_EQ(call("delete_credentials", {{"email", "gone@clinic.co"}}), "ok null");
  EXPECT_TRUE(secrets_for("gone@clinic.co").empty());
  EXPECT_EQ(call("get_credentials", {{"email", "gone@clinic.co"}}), "ok null");
}

// Neither letter case nor surrounding spaces are normalised. Deleting the lower-case address
// reports success because nothing matched, and the last check shows that the original item
// survived it.
TEST_F(RealKeyring, AddressesAreTakenExactlyAsPassed) {
  ASSERT_EQ(call("store_credentials", {{"email", "Case@Clinic.co"}, {"token", "upper"}}), "ok null");
  EXPECT_EQ(call("get_credentials", {{"email", "case@clinic.co"}}), "ok null");
  EXPECT_EQ(call("get_credentials", {{"email", " Case@Clinic.co"}}), "ok null");
  EXPECT_EQ(call("get_credentials", {{"email", "Case@Clinic.co"}}), "ok \"upper\"");
  EXPECT_EQ(call("delete_credentials", {{"email", "case@clinic.co"}}), "ok null");
  EXPECT_EQ(secrets_for("Case@Clinic.co"), std::vector<std::string>{"upper"});
}

TEST_F(RealKeyring, EmptyAddressTouchesNothing) {
  EXPECT_EQ(call("store_credentials", {{"email", ""}, {"token", "t"}}),
            "fail Attribute user is invalid: cannot be empty");
  EXPECT_TRUE(secrets_for("").empty());
}

TEST_F(RealKeyring, SecretThatIsNotUtf8IsReported) {
  GHashTable* attributes = attributes_for("binary@clinic.co");
  // The length is passed explicitly because the third byte is zero; measured as a C string the
  // value would end after two bytes.
  SecretValue* value = secret_value_new("\xff\xfe\x00\x01", 4, "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored = secret_password_storev_binary_sync(
      &other_program_schema, attributes, SECRET_COLLECTION_DEFAULT, "other program", value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  ASSERT_TRUE(stored) << (error ? error->message : "");

  // The unreadable item must be reported and not treated as absent. Storing over it then has to
  // replace it, so that the next get returns the new token.
  EXPECT_EQ(call("get_credentials", {{"email", "binary@clinic.co"}}), "fail Data is not UTF-8 encoded");
  EXPECT_EQ(call("store_credentials", {{"email", "binary@clinic.co"}, {"token", "fresh"}}), "ok null");
  EXPECT_EQ(call("get_credentials", {{"email", "binary@clinic.co"}}), "ok \"fresh\"");
}

// --- keyrings that cannot be reached, each in a child process (the bus connection is per process) ---

// Runs `argv` with the environment changed by `set` (an empty value removes the variable); answers what
// the child printed.
std::string run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    if (!set.contains(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : set) {
    if (value.empty()) continue;
    std::string entry = name;
    entry += '=';
    entry += value;
    environment.push_back(std::move(entry));
  }
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Resolved here, in the test process. Passed on as /proc/self/exe, the link would name the
// wrapper's own executable once dbus-run-session looked it up.
std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// A data folder and a runtime folder of the test's own, where the child looks for a keyring.
class ScratchFolders {
 public:
  ScratchFolders() {
    fs::create_directory(root() / "data");
    fs::create_directory(root() / "runtime");
    fs::permissions(root() / "runtime", fs::perms::owner_all);
  }
  const fs::path& root() const { return folder_.path(); }

 private:
  tarnwick::testing::TempFolder folder_{"keychain_test"};
};

TEST(UnreachableKeyring, CountsAsNoStorageAccess) {
  ScratchFolders scratch;
  const std::map<std::string, std::string> no_display{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  auto with = [&](std::map<std::string, std::string> more) {
    // insert keeps keys that are already present, so a case's own values win over these. The empty
    // display values make run_child remove both variables, which the autolaunch message expected
    // below depends on.
    more.insert(no_display.begin(), no_display.end());
    return more;
  };
  const std::vector<std::string> get{self(), "--credentials-child", "get_credentials", "nobody@clinic.co"};
  const std::vector<std::string> store{self(), "--credentials-child", "store_credentials", "nobody@clinic.co", "t"};

  EXPECT_EQ(run_child(get, with({{"DBUS_SESSION_BUS_ADDRESS", ""}})),
            "fail Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(run_child(get, with({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch.root() / "no-bus").string()}})),
            "fail Couldn't access platform secure storage: Could not connect: No such file or directory");

  // A session bus whose keyring was never created or unlocked, and no prompter that could ask for it.
  std::vector<std::string> bare_bus{"dbus-run-session", "--"};
  bare_bus.insert(bare_bus.end(), store.begin(), store.end());
  const std::string answer = run_child(bare_bus, with({{"DBUS_SESSION_BUS_ADDRESS", ""},
                                                       {"GNOME_KEYRING_CONTROL", ""},
                                                       {"XDG_DATA_HOME", (scratch.root() / "data").string()},
                                                       {"XDG_RUNTIME_DIR", (scratch.root() / "runtime").string()}}));
  EXPECT_TRUE(answer.starts_with("fail Couldn't access platform secure storage: ")) << answer;
}

// The child side of the locked-keyring case: stores an item, locks the default collection, then tries
// each command. Runs inside its own keyring session with no display, so no unlock prompt can appear.
int run_locked_keyring_child() {
  auto run = [](const std::string& name, Json args) {
    std::printf("%s\n", call_keyring(name, std::move(args)).c_str());
  };
  run("store_credentials", {{"email", "locked@clinic.co"}, {"token", "t"}});
  GError* error = nullptr;
  SecretService* keyring = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection = keyring ? secret_collection_for_alias_sync(keyring, SECRET_COLLECTION_DEFAULT,
                                                                            SECRET_COLLECTION_NONE, nullptr, &error)
                                         : nullptr;
  GList* collections = g_list_append(nullptr, collection);
  const int locked = collection ? secret_service_lock_sync(keyring, collections, nullptr, nullptr, &error) : 0;
  std::printf("locked %d\n", locked);
  run("get_credentials", {{"email", "locked@clinic.co"}});
  run("store_credentials", {{"email", "locked@clinic.co"}, {"token", "t2"}});
  run("store_credentials", {{"email", "new@clinic.co"}, {"token", "t2"}});
  run("delete_credentials", {{"email", "locked@clinic.co"}});
  return 0;
}

TEST(UnreachableKeyring, LockedCollectionCountsAsNoStorageAccess) {
  const std::string answer =
      run_child({KEYRING_WRAPPER, self(), "--locked-keyring-child"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  std::vector<std::string> lines;
  std::stringstream stream(answer);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << answer;
  EXPECT_EQ(lines[0], "ok null");
  EXPECT_EQ(lines[1], "locked 1");
  EXPECT_EQ(lines[2], "fail Couldn't access platform secure storage: The keyring is locked");
  // From the second command on only the leading sentence is compared, which fixes the kind of
  // error but not the message behind it.
  for (std::size_t i = 3; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("fail Couldn't access platform secure storage: ")) << lines[i];
  }
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc >= 4 && std::strcmp(argv[1], "--credentials-child") == 0) {
    Json args{{"email", argv[3]}};
    if (argc >= 5) args["token"] = argv[4];
    std::fputs(call_keyring(argv[2], args).c_str(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--locked-keyring-child") == 0) return run_locked_keyring_child();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
} catch (const std::exception& error) {
  std::fprintf(stderr, "keychain_test: %s\n", error.what());
  return 1;
}
