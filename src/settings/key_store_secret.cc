// The token key in the Secret Service; the only file that includes libsecret.
#include <libsecret/secret.h>

#include <cstring>

#include "settings/base64.h"
#include "settings/token_protector.h"

namespace velmora {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.velmora.app.TokenKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "token-key";

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceKeyStore final : public TokenKeyStore {
 public:
  std::string name() const override { return "Secret Service"; }

  Lookup lookup() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) {
      if (secret) secret_password_free(secret);
      return {Status::Unavailable, {}, take_error(error)};
    }
    if (secret == nullptr) return {Status::Absent, {}, {}};
    auto decoded = base64_decode(secret);
    secret_password_free(secret);
    Lookup found{Status::Absent, {}, {}};
    if (decoded && decoded->size() == TokenKey{}.size()) {
      found.status = Status::Found;
      std::memcpy(found.key.data(), decoded->data(), found.key.size());
    }
    if (decoded) std::memset(decoded->data(), 0, decoded->size());
    return found;
  }

  Result<void> store(const TokenKey& key) override {
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "velmora token key",
                                                       text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    std::memset(text.data(), 0, text.size());
    if (!stored || error != nullptr) return fail("{}", take_error(error));
    return success();
  }
};

}  // namespace

std::shared_ptr<TokenKeyStore> make_secret_service_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

}  // namespace velmora
