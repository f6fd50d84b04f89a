// The token key in the Secret Service; the only file that includes libsecret.
// Every call takes a GCancellable that the caller's stop token cancels, so a
// keyring waiting behind its unlock prompt lets go when asked (libsecret then
// dismisses the prompt).
#include <libsecret/secret.h>

#include <cstring>
#include <optional>

#include "base/base64.h"
#include "settings/token_protector.h"

namespace velmora {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.velmora.app.TokenKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

constexpr const char* kPurpose = "token-key";

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A GCancellable that `stop` cancels for as long as it lives.
class StopCancellable {
 public:
  explicit StopCancellable(std::stop_token stop)
      : m_cancellable(g_cancellable_new()), m_on_stop(std::move(stop), Cancel{m_cancellable}) {}
  ~StopCancellable() { g_object_unref(m_cancellable); }
  StopCancellable(const StopCancellable&) = delete;
  StopCancellable& operator=(const StopCancellable&) = delete;
  GCancellable* get() const { return m_cancellable; }

 private:
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
  };
  GCancellable* m_cancellable;
  std::stop_callback<Cancel> m_on_stop;
};

// The session bus or the service missing means there is no keyring in this
// session; any other failure leaves open what the keyring holds.
bool means_no_keyring(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Whether `name` has an owner on `bus` now; nothing when the bus did not say.
std::optional<bool> name_has_owner(GDBusConnection* bus, const char* name, GCancellable* cancellable) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr);
  if (reply == nullptr) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

class SecretServiceKeyStore final : public TokenKeyStore {
 public:
  std::string name() const override { return "Secret Service"; }

  Lookup lookup(std::stop_token stop) override {
    const StopCancellable cancellable(std::move(stop));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), &error);
    if (bus == nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      return {cancelled ? Status::NoAnswer : Status::Unavailable, {}, "no session bus: " + take_error(error)};
    }
    // Only a keyring that runs already is used: asking for one the bus can
    // start brings up a keyring daemon that prompts for a new keyring's
    // password, and its prompt takes the keyboard from whatever the user types in.
    const std::optional<bool> running = name_has_owner(bus, kSecretServiceName, cancellable.get());
    g_object_unref(bus);
    if (!running) return {Status::NoAnswer, {}, "the session bus did not say whether a keyring runs"};
    if (!*running) return {Status::Unavailable, {}, "no keyring runs in this session"};

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable.get(), &error);
    if (service == nullptr) {
      const Status status = means_no_keyring(error) ? Status::Unavailable : Status::NoAnswer;
      return {status, {}, take_error(error)};
    }
    // Searching rather than asking for the password: a locked item comes back
    // without its secret, where a password lookup would give "none".
    GHashTable* attributes = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
    GList* items = secret_service_search_sync(
        service, key_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), cancellable.get(),
        &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (error != nullptr) {
      g_list_free_full(items, g_object_unref);
      return {Status::NoAnswer, {}, take_error(error)};
    }

    // An item still locked may hold the key; only a keyring without one, or
    // with a damaged one (it protects nothing), holds none.
    Lookup answer{Status::Absent, {}, {}};
    bool locked = false;
    for (GList* it = items; it != nullptr && answer.status != Status::Found; it = it->next) {
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(it->data));
      if (value == nullptr) {
        locked = true;
        continue;
      }
      const gchar* text = secret_value_get_text(value);
      auto decoded = base64_decode(text ? text : "");
      secret_value_unref(value);
      if (decoded && decoded->size() == TokenKey{}.size()) {
        answer.status = Status::Found;
        std::memcpy(answer.key.data(), decoded->data(), answer.key.size());
      }
      if (decoded) std::memset(decoded->data(), 0, decoded->size());
    }
    if (answer.status != Status::Found && locked) answer = {Status::NoAnswer, {}, "the keyring is locked"};
    g_list_free_full(items, g_object_unref);
    return answer;
  }

  Result<void> store(const TokenKey& key, std::stop_token stop) override {
    const StopCancellable cancellable(std::move(stop));
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "velmora token key", text.c_str(),
                                   cancellable.get(), &error, "purpose", kPurpose, nullptr);
    std::memset(text.data(), 0, text.size());
    if (!stored || error != nullptr) return fail("{}", take_error(error));
    return success();
  }
};

}  // namespace

std::shared_ptr<TokenKeyStore> make_secret_service_key_store() {
  return std::make_shared<SecretServiceKeyStore>();
}

}  // namespace velmora
