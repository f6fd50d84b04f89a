// AES-256-GCM token protection; the only file that includes OpenSSL.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "settings/token_protector.h"

namespace velmora {
namespace {

// Layout of protected bytes: version, nonce, ciphertext, tag.
constexpr std::uint8_t kVersion = 1;
// A protected token is 1 + 12 + n + 16 bytes: for a 100-byte token, 129 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Authenticated but never stored: bytes sealed under any other string fail the tag check.
constexpr std::string_view kAssociatedData = "velmora token v1";

// Takes the oldest queued OpenSSL error and clears the queue, so a later message cannot report a
// stale code; with an empty queue only `what` is given.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

// ctx is null when allocation failed; both callers check it before use.
struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

class AesGcmProtector final : public TokenProtector {
 public:
  explicit AesGcmProtector(std::vector<TokenKey> keys) : m_keys(std::move(keys)) {}
  // Wipes the key bytes so freed memory does not keep them.
  ~AesGcmProtector() override {
    for (auto& key : m_keys) OPENSSL_cleanse(key.data(), key.size());
  }

  Result<std::string> protect(std::string_view plain) override {
    if (m_keys.empty()) return fail("no token key");
    // Sized to the final length up front: the ciphertext is written straight after the nonce, and
    // the tag fills the last 16 bytes.
    std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    data[0] = kVersion;
    unsigned char* nonce = data + 1;
    // A fresh random nonce for each call, stored in the output so unprotect can read it back.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1)
      return fail("{}", openssl_error("random source failed"));
    CipherContext c;
    int length = 0;
    // The associated data goes in with a null output buffer. GCM adds no padding, so Final writes
    // no bytes and `length` from the update places it.
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, m_keys.front().data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &length, bytes(kAssociatedData),
                          static_cast<int>(kAssociatedData.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, nonce + kNonceSize, &length, bytes(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(c.ctx, nonce + kNonceSize + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            data + 1 + kNonceSize + plain.size()) != 1)
      return fail("{}", openssl_error("token encryption failed"));
    return out;
  }

  Result<std::string> unprotect(std::string_view sealed) override {
    // The shortest valid input is 29 bytes, which is an empty token.
    if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<std::uint8_t>(sealed[0]) != kVersion)
      return fail("protected token is damaged");
    const std::string_view nonce = sealed.substr(1, kNonceSize);
    const std::string_view body = sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    // Each key is tried in order with a fresh context. A wrong key fails at DecryptFinal's tag
    // check.
    for (const auto& key : m_keys) {
      std::string plain(body.size(), '\0');
      auto* out = reinterpret_cast<unsigned char*>(plain.data());
      CipherContext c;
      int length = 0;
      const bool opened =
          c.ctx != nullptr &&
          EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) == 1 &&
          EVP_DecryptUpdate(c.ctx, nullptr, &length, bytes(kAssociatedData),
                            static_cast<int>(kAssociatedData.size())) == 1 &&
          EVP_DecryptUpdate(c.ctx, out, &length, bytes(body), static_cast<int>(body.size())) == 1 &&
          EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
          EVP_DecryptFinal_ex(c.ctx, out + length, &length) == 1;
      // Clears errors left by a failed attempt so openssl_error later sees none of them.
      ERR_clear_error();
      if (opened) return plain;
      // Wipes the partial output of a failed attempt before the next key.
      OPENSSL_cleanse(plain.data(), plain.size());
    }
    return fail("protected token cannot be opened with this user's key");
  }

 private:
  std::vector<TokenKey> m_keys;
};

}  // namespace

std::unique_ptr<TokenProtector> make_aes_gcm_protector(std::vector<TokenKey> keys) {
  return std::make_unique<AesGcmProtector>(std::move(keys));
}

Result<TokenKey> generate_token_key() {
  TokenKey key{};
  // RAND_bytes returns 1 only on success; any other value becomes the error.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail("{}", openssl_error("random source failed"));
  return key;
}

}  // namespace velmora
