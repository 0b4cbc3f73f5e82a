#include "keychain/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <utility>

#include "lib/glib_handles.hpp"

namespace tarnwick::keychain {

namespace {

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Items are matched by these two attributes alone, whichever program wrote them.
const SecretSchema credential_schema = {
    "co.tarnwick.uploader.Credential",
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

StorageError failed_without_reason() { return {StorageError::Kind::failure, "the operation failed without a reason"}; }

// Runs one libsecret call that reports through a GError; the error is freed on every path.
template <class Fn>
auto checked(Fn&& fn) -> std::expected<decltype(fn(std::declval<GError**>())), StorageError> {
  GError* raw = nullptr;
  auto result = fn(&raw);
  GErrorPtr error(raw);
  if (error) return std::unexpected(classify(error.get()));
  return result;
}

// libsecret's blocking calls attach what they make (the Secret Service proxy and its D-Bus signal handlers)
// to the calling thread's default main context. The vault's thread runs no loop of its own, and without
// one they would land on the window's loop and run there beside the vault. So each operation makes the
// store's own context the thread's default and, before letting go, runs whatever arrived for it.
class ThreadContext {
 public:
  explicit ThreadContext(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* context_;
};

// Items live in the default collection only; the vault never reads or changes another collection. Used
// from one thread at a time.
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)), context_(g_main_context_new()) {}

  StorageResult<std::optional<std::string>> find(const std::string& account) override {
    ThreadContext on_own_context(context_.get());
    auto items = items_for(account, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::nullopt;
    SecretValuePtr value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
    // Unlocking was refused or impossible, so the secret was not handed over.
    if (!value) return std::unexpected(StorageError{StorageError::Kind::no_access, "The keyring is locked"});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes ? bytes : "", bytes ? length : 0);
  }

  StorageResult<void> save(const std::string& account, std::string_view secret) override {
    ThreadContext on_own_context(context_.get());
    auto attributes = attributes_for(account);
    if (!attributes) return std::unexpected(attributes.error());
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // An existing item keeps its attributes and gets the new secret; when the search fails, adding is
    // still tried, and its failure is the one reported.
    if (auto items = items_for(account, SECRET_SEARCH_NONE); items && *items) {
      for (GList* item = items->get(); item; item = item->next) {
        auto replaced = checked([&](GError** error) {
          return secret_item_set_secret_sync(SECRET_ITEM(item->data), value.get(), nullptr, error);
        });
        if (!replaced) return std::unexpected(replaced.error());
      }
      return {};
    }
    auto added = checked([&](GError** error) {
      return secret_password_storev_binary_sync(&credential_schema, attributes->get(), SECRET_COLLECTION_DEFAULT,
                                                service_.c_str(), value.get(), nullptr, error);
    });
    if (!added) return std::unexpected(added.error());
    if (!*added) return std::unexpected(failed_without_reason());
    return {};
  }

  StorageResult<void> remove(const std::string& account) override {
    ThreadContext on_own_context(context_.get());
    auto items = items_for(account, SECRET_SEARCH_NONE);
    if (!items) return std::unexpected(items.error());
    for (GList* item = items->get(); item; item = item->next) {
      auto deleted =
          checked([&](GError** error) { return secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, error); });
      if (!deleted) return std::unexpected(deleted.error());
    }
    return {};
  }

 private:
  StorageResult<GHashTablePtr> attributes_for(const std::string& account) const {
    // Attribute values travel as C strings: an address with a NUL in it would silently name another item.
    if (account.find('\0') != std::string::npos) {
      return std::unexpected(StorageError{StorageError::Kind::failure, "the account name contains a NUL character"});
    }
    GHashTablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), g_strdup(service_.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), g_strdup(account.c_str()));
    return attributes;
  }

  // The items for `account` in the default collection, unlocked; an empty list when there is none or
  // when there is no default collection yet.
  StorageResult<GObjectListPtr> items_for(const std::string& account, SecretSearchFlags extra) const {
    auto attributes = attributes_for(account);
    if (!attributes) return std::unexpected(attributes.error());
    auto service = checked([](GError** error) {
      return GObjectPtr<SecretService>(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error));
    });
    if (!service) return std::unexpected(service.error());
    auto collection = checked([&](GError** error) {
      return GObjectPtr<SecretCollection>(secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                                           SECRET_COLLECTION_NONE, nullptr, error));
    });
    if (!collection) return std::unexpected(collection.error());
    if (!*collection) return GObjectListPtr();
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
    return checked([&](GError** error) {
      return GObjectListPtr(secret_collection_search_sync(collection->get(), &credential_schema, attributes->get(),
                                                          flags, nullptr, error));
    });
  }

  std::string service_;
  GMainContextPtr context_;
};

bool is_dbus_unreachable(gint code) {
  switch (code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_IO_ERROR:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
    // The default collection's object is missing (never created, or its keyring cannot be opened):
    // gnome-keyring answers "Object does not exist at path ..." with UnknownMethod.
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      return true;
    default:
      return false;
  }
}

}  // namespace

StorageError classify(const GError* error) {
  if (!error) return failed_without_reason();
  StorageError result;
  GErrorPtr copy(g_error_copy(error));
  if (g_dbus_error_is_remote_error(copy.get())) g_dbus_error_strip_remote_error(copy.get());
  result.message = copy->message ? copy->message : "";

  bool no_access = false;
  if (error->domain == G_DBUS_ERROR) {
    no_access = is_dbus_unreachable(error->code);
  } else if (error->domain == SECRET_ERROR) {
    no_access = error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT;
  } else if (error->domain == G_IO_ERROR) {
    // GIO errors come from reaching the session bus ("Cannot autolaunch D-Bus without X11 $DISPLAY",
    // a missing socket); a cancelled call is the one that means the storage was there.
    no_access = error->code != G_IO_ERROR_CANCELLED;
  }
  result.kind = no_access ? StorageError::Kind::no_access : StorageError::Kind::failure;
  return result;
}

std::unique_ptr<SecretStore> make_libsecret_store(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

}  // namespace tarnwick::keychain
