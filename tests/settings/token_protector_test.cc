#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "settings/settings_file.h"
#include "settings/token_protector.h"
#include "test_helpers.h"

namespace velmora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Status = TokenKeyStore::Status;

TokenKey key_of(std::uint8_t fill) {
  TokenKey key{};
  key.fill(fill);
  return key;
}

TEST(AesGcmProtector, SealsAndOpens) {
  auto protector = make_aes_gcm_protector({key_of(1)});
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.payload.signature";
  const auto first = protector->protect(token);
  const auto second = protector->protect(token);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "every sealing takes a fresh nonce";
  EXPECT_EQ(first->find("payload"), std::string::npos);
  EXPECT_EQ(*protector->unprotect(*first), token);
  EXPECT_EQ(*protector->unprotect(*second), token);
}

TEST(AesGcmProtector, RefusesDamagedOrForeignBytes) {
  auto protector = make_aes_gcm_protector({key_of(1)});
  const std::string sealed = *protector->protect("refresh-token");
  std::string flipped = sealed;
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(protector->unprotect(flipped));
  EXPECT_FALSE(protector->unprotect(sealed.substr(0, sealed.size() - 1)));
  EXPECT_FALSE(protector->unprotect(""));
  EXPECT_FALSE(make_aes_gcm_protector({key_of(2)})->unprotect(sealed));
  // A protector holding both keys opens what either sealed.
  EXPECT_EQ(*make_aes_gcm_protector({key_of(2), key_of(1)})->unprotect(sealed), "refresh-token");
}

TEST(FileKeyStore, KeepsTheKeyPrivate) {
  TempDir temp;
  const auto path = temp.path() / "config" / "com.velmora.app.token-key";
  auto store = make_file_key_store(path);
  EXPECT_EQ(store->lookup().status, Status::Absent);
  ASSERT_TRUE(store->store(key_of(9)));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const auto found = store->lookup();
  EXPECT_EQ(found.status, Status::Found);
  EXPECT_EQ(found.key, key_of(9));

  write_file(path, "not a key");
  EXPECT_EQ(store->lookup().status, Status::Absent) << "a damaged key may be replaced";
}

// A key store with a scripted answer; it can be held back to stand for a locked keyring.
class FakeKeyStore final : public TokenKeyStore {
 public:
  FakeKeyStore(Status status, TokenKey key = {}) : m_answer{status, key, "scripted"} {}
  std::string name() const override { return "fake store"; }
  Lookup lookup() override {
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [&] { return !m_hold; });
    return m_answer;
  }
  Result<void> store(const TokenKey& key) override {
    std::lock_guard lock(m_mutex);
    ++stores;
    if (refuse_store) return fail("refused");
    m_answer = {Status::Found, key, {}};
    return success();
  }
  void hold() {
    std::lock_guard lock(m_mutex);
    m_hold = true;
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_hold = false;
    m_released.notify_all();
  }
  std::optional<TokenKey> key() {
    std::lock_guard lock(m_mutex);
    if (m_answer.status != Status::Found) return std::nullopt;
    return m_answer.key;
  }

  int stores = 0;
  bool refuse_store = false;

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_hold = false;
  Lookup m_answer;
};

struct ResolveCase {
  std::string name;
  std::shared_ptr<FakeKeyStore> keyring, key_file;
  // The key that must protect new tokens; nothing: a new key, kept where `new_key_in` says.
  std::optional<TokenKey> protects_with;
  std::vector<TokenKey> also_opens = {};
  std::string new_key_in = "";
};

TEST(ResolveTokenProtector, LooksInBothStoresBeforeMakingAKey) {
  const auto store = [](Status status, TokenKey key = {}) { return std::make_shared<FakeKeyStore>(status, key); };
  const auto refusing = [&](Status status) {
    auto s = store(status);
    s->refuse_store = true;
    return s;
  };
  const auto held = [&](Status status, TokenKey key) {
    auto s = store(status, key);
    s->hold();
    return s;
  };
  const ResolveCase cases[] = {
      {"keyring has the key", store(Status::Found, key_of(1)), store(Status::Absent), key_of(1)},
      {"key file has it, keyring answers", store(Status::Absent), store(Status::Found, key_of(2)), key_of(2)},
      {"key file has it, no keyring", store(Status::Unavailable), store(Status::Found, key_of(2)), key_of(2)},
      {"both have one", store(Status::Found, key_of(1)), store(Status::Found, key_of(2)), key_of(1), {key_of(2)}},
      {"locked keyring", held(Status::Found, key_of(1)), store(Status::Found, key_of(2)), key_of(2)},
      {"first run with a keyring", store(Status::Absent), store(Status::Absent), std::nullopt, {}, "keyring"},
      {"first run without a keyring", store(Status::Unavailable), store(Status::Absent), std::nullopt, {}, "file"},
      {"keyring refuses to keep it", refusing(Status::Absent), store(Status::Absent), std::nullopt, {}, "file"},
      {"nowhere to keep it", store(Status::Unavailable), refusing(Status::Absent), std::nullopt, {}, "nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto protector = resolve_token_protector(c.keyring, c.key_file, std::chrono::milliseconds(50));
    c.keyring->release();
    const auto sealed = protector->protect("token");
    if (c.new_key_in == "nowhere") {
      EXPECT_FALSE(sealed);
      EXPECT_EQ(c.keyring->stores + c.key_file->stores, 1);
      continue;
    }
    ASSERT_TRUE(sealed) << sealed.error();
    std::optional<TokenKey> expected = c.protects_with;
    if (c.new_key_in == "keyring") {
      expected = c.keyring->key();
      EXPECT_EQ(c.key_file->stores, 0);
    } else if (c.new_key_in == "file") {
      expected = c.key_file->key();
    } else {
      EXPECT_EQ(c.keyring->stores + c.key_file->stores, 0) << "an existing key is never replaced";
    }
    ASSERT_TRUE(expected);
    EXPECT_EQ(*make_aes_gcm_protector({*expected})->unprotect(*sealed), "token");
    for (const auto& other : c.also_opens) {
      const auto theirs = make_aes_gcm_protector({other})->protect("older");
      EXPECT_EQ(*protector->unprotect(*theirs), "older");
    }
  }
}

TEST(ResolveTokenProtector, KeyFileFallbackServesTheNextStart) {
  TempDir temp;
  const auto key_path = temp.path() / "com.velmora.app.token-key";
  const auto no_keyring = std::make_shared<FakeKeyStore>(Status::Unavailable);
  auto first = resolve_token_protector(no_keyring, make_file_key_store(key_path), std::chrono::milliseconds(50));

  Settings s = default_settings();
  s.refresh_token = "1//refresh-secret";
  const auto data_dir = temp.path() / "com.velmora.app";
  ASSERT_TRUE(persist_settings(s, data_dir, *first));
  EXPECT_EQ(read_file(data_dir / "config.json").find("refresh-secret"), std::string::npos);

  auto second = resolve_token_protector(no_keyring, make_file_key_store(key_path), std::chrono::milliseconds(50));
  EXPECT_EQ(load_settings(data_dir, *second), s);
}

TEST(SecretServiceKeyStore, NoSessionBusMeansUnavailable) {
  // No keyring runs here: the store must say so rather than hang or fail hard.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
  ::unsetenv("DISPLAY");
  const auto lookup = make_secret_service_key_store()->lookup();
  EXPECT_EQ(lookup.status, Status::Unavailable);
  EXPECT_FALSE(lookup.detail.empty());
}

}  // namespace
}  // namespace velmora
