// Protection of the account's tokens at rest. config.json never holds a token in
// the clear: a protector turns it into bytes that only this user can turn back.
//
// The real protector is AES-256-GCM with a per-user key. The key lives in the
// Secret Service when one answers, else in a 0600 key file outside the data
// folder. It is resolved once, at start-up, with a short timeout, so that a
// locked keyring never blocks a later write. Never log a token or a key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

// Thread-safe: persist_settings may run on any thread.
class TokenProtector {
 public:
  virtual ~TokenProtector() = default;
  // Opaque bytes that only `unprotect` of this user turns back into `plain`.
  virtual Result<std::string> protect(std::string_view plain) = 0;
  virtual Result<std::string> unprotect(std::string_view protected_bytes) = 0;
};

using TokenKey = std::array<std::uint8_t, 32>;

// A protector over `keys`: the first protects, every key is tried to unprotect,
// so tokens written under a key found in the other store still read.
std::unique_ptr<TokenProtector> make_aes_gcm_protector(std::vector<TokenKey> keys);

// A protector that refuses everything, for a session without any key store.
std::unique_ptr<TokenProtector> make_unavailable_protector(std::string reason);

// A fresh random key from the system's cryptographic source.
Result<TokenKey> generate_token_key();

// One place where the key may be kept.
class TokenKeyStore {
 public:
  enum class Status { Found, Absent, Unavailable };
  struct Lookup {
    Status status = Status::Absent;
    TokenKey key{};
    std::string detail;  // why it is unavailable
  };

  virtual ~TokenKeyStore() = default;
  virtual std::string name() const = 0;
  // May block (a keyring waiting to be unlocked): the resolver bounds it.
  virtual Lookup lookup() = 0;
  virtual Result<void> store(const TokenKey& key) = 0;
};

// The Secret Service through libsecret (key_store_secret.cc).
std::shared_ptr<TokenKeyStore> make_secret_service_key_store();
// A file holding the key as base64, mode 0600, its folder created 0700.
std::shared_ptr<TokenKeyStore> make_file_key_store(std::filesystem::path path);

// Looks in both stores before creating a key, so a session in which the other
// store answers never makes a new key (which would sign the user out). A keyring
// that does not answer within `timeout` counts as unavailable for this run.
std::unique_ptr<TokenProtector> resolve_token_protector(std::shared_ptr<TokenKeyStore> keyring,
                                                        std::shared_ptr<TokenKeyStore> key_file,
                                                        std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kKeyringTimeout{3000};

}  // namespace velmora
