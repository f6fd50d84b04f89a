// The token key in a file of its own (mode 0600), for sessions without a keyring.
#include <openssl/crypto.h>

#include <cerrno>

#include "base/base64.h"
#include "settings/file_ops.h"
#include "settings/token_protector.h"

namespace velmora {
namespace {

class FileKeyStore final : public TokenKeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path path) : m_path(std::move(path)) {}

  std::string name() const override { return "key file " + m_path.string(); }

  // Local and quick: `stop` is never needed.
  Lookup lookup(std::stop_token) override {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(m_path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {Status::Absent, {}, {}};
    if (ec) return {Status::NoAnswer, {}, ec.message()};
    // A file that is there but cannot be read may hold the key: it is never
    // taken for an absent one.
    auto content = read_whole_file(m_path);
    if (!content) return {Status::NoAnswer, {}, content.error()};
    std::string_view text = *content;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.remove_suffix(1);
    auto decoded = base64_decode(text);
    OPENSSL_cleanse(content->data(), content->size());
    Lookup found{Status::Absent, {}, {}};
    // A damaged key file protects nothing any more; a new key may replace it.
    if (decoded && decoded->size() == TokenKey{}.size()) {
      found.status = Status::Found;
      std::copy(decoded->begin(), decoded->end(), found.key.begin());
    }
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    return found;
  }

  Result<void> store(const TokenKey& key, std::stop_token) override {
    if (const auto folder = m_path.parent_path(); !folder.empty()) VELMORA_TRY(create_private_folder(folder));
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    auto written = replace_file(m_path, text);
    OPENSSL_cleanse(text.data(), text.size());
    return written;
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace

std::shared_ptr<TokenKeyStore> make_file_key_store(std::filesystem::path path) {
  return std::make_shared<FileKeyStore>(std::move(path));
}

}  // namespace velmora
