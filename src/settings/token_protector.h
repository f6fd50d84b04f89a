// Protection of the account's tokens at rest. config.json never holds a token in
// the clear: a protector turns it into bytes that only this user can turn back.
//
// The real protector is AES-256-GCM with a per-user key. The key lives in the
// Secret Service when one answers, else in a 0600 key file outside the data
// folder. It is looked for only when a token has to be sealed or opened, and a
// keyring that does not answer in time leaves it "not known yet": no key is
// made then, so a slow or locked keyring never costs the stored sign-in. Never
// log a token or a key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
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

  // `unprotect` that tells bytes this user's keys cannot open (damaged, or
  // sealed by someone else) from bytes whose key is not known yet.
  struct Opening {
    enum class Outcome { Opened, Unopenable, KeyNotKnownYet };
    Outcome outcome = Outcome::Unopenable;
    std::string plain;
    std::string reason;  // why the key is not known yet
  };
  virtual Opening open(std::string_view protected_bytes) {
    auto plain = unprotect(protected_bytes);
    if (!plain) return {Opening::Outcome::Unopenable, {}, {}};
    return {Opening::Outcome::Opened, std::move(*plain), {}};
  }

  // Shutdown: ends every wait for a key store and joins what asked it. Keys
  // found before still seal and open; the others stay not known.
  virtual void stop_key_lookups() {}
};

using TokenKey = std::array<std::uint8_t, 32>;

// A protector over `keys`: the first protects, every key is tried to unprotect,
// so tokens written under a key found in the other store still read.
std::unique_ptr<TokenProtector> make_aes_gcm_protector(std::vector<TokenKey> keys);

// A fresh random key from the system's cryptographic source.
Result<TokenKey> generate_token_key();

// One place where the key may be kept.
class TokenKeyStore {
 public:
  enum class Status {
    Found,        // holds a key
    Absent,       // answered, and holds none
    Unavailable,  // there is no such store in this session (no Secret Service)
    NoAnswer,     // what it holds is not known yet: locked, too slow, unreadable
  };
  struct Lookup {
    Status status = Status::NoAnswer;
    TokenKey key{};
    std::string detail;  // why it is unavailable or did not answer
  };

  virtual ~TokenKeyStore() = default;
  virtual std::string name() const = 0;
  // Both may block (a keyring behind its unlock prompt) until the store
  // answers or `stop` is asked; asked to stop, they end soon.
  virtual Lookup lookup(std::stop_token stop) = 0;
  virtual Result<void> store(const TokenKey& key, std::stop_token stop) = 0;
};

// The Secret Service through libsecret (key_store_secret.cc).
std::shared_ptr<TokenKeyStore> make_secret_service_key_store();
// A file holding the key as base64, mode 0600, its folder created 0700.
std::shared_ptr<TokenKeyStore> make_file_key_store(std::filesystem::path path);

inline constexpr std::chrono::milliseconds kKeyringTimeout{3000};
inline constexpr std::chrono::milliseconds kKeyringRetryAfter{10000};

struct KeyringLimits {
  // How long one need waits for the keyring.
  std::chrono::milliseconds answer_within = kKeyringTimeout;
  // After a wait in vain, later needs take the key as not known without
  // waiting again for this long.
  std::chrono::milliseconds retry_after = kKeyringRetryAfter;
};

// The protector of the running program. Nothing is asked until the first
// token is sealed or opened; then both stores are asked, the keyring on a
// thread of its own ("velmora-keyring"). A keyring question not answered
// within the limit stays open (an unlock prompt stays up) until the keyring
// answers or stop_key_lookups ends it; its answer serves the next need.
//
// A new key is made only to seal a token, and only when the keyring answered
// that it holds none (or there is no keyring) and the key file is absent. A
// token that no known key opens counts as unopenable only once both stores
// have answered; before that its key is not known yet.
std::shared_ptr<TokenProtector> make_keyring_token_protector(std::shared_ptr<TokenKeyStore> keyring,
                                                             std::shared_ptr<TokenKeyStore> key_file,
                                                             KeyringLimits limits = {});

}  // namespace velmora
