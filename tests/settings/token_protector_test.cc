/*
 * Tests token protection: an AES-GCM protector over fixed keys, a file key store, a Secret Service
 * key store, and the keyring-backed protector that finds or makes its key on first need.
 * FakeKeyring scripts a keyring that answers, is slow, is locked or is missing, and counts
 * lookups, stores and cancelled waits. Home gives each run a temporary data folder and key file.
 * The table test runs each mix of keyring, key file and earlier sign-in through start-up, a
 * settings save and a sign-in. Other tests cover the wait limit, the back-off, late answers and
 * stop_key_lookups ending an open question and joining the "velmora-keyring" thread.
 */
#include "settings/token_protector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"
#include "support/result_matchers.h"
#include "test_helpers.h"

namespace velmora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Status = TokenKeyStore::Status;
using Outcome = TokenProtector::Opening::Outcome;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A key with every byte set to fill; different fills give the distinct keys the cases tell apart.
TokenKey key_of(std::uint8_t fill) {
  TokenKey key{};
  key.fill(fill);
  return key;
}

// The same token is sealed twice: both results must open, yet differ from each other.
TEST(AesGcmProtector, SealsAndOpens) {
  auto protector = make_aes_gcm_protector({key_of(1)});
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.payload.signature";
  const auto first = protector->protect(token);
  const auto second = protector->protect(token);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "every sealing takes a fresh nonce";
  // The sealed text must not contain any readable piece of the token.
  EXPECT_EQ(first->find("payload"), std::string::npos);
  EXPECT_EQ(*protector->unprotect(*first), token);
  EXPECT_EQ(*protector->unprotect(*second), token);
}

// A byte flipped in the middle, a dropped last byte, and a foreign key all give the key error;
// empty input is reported as damaged instead.
TEST(AesGcmProtector, RefusesDamagedOrForeignBytes) {
  auto protector = make_aes_gcm_protector({key_of(1)});
  const std::string sealed = *protector->protect("refresh-token");
  std::string flipped = sealed;
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_THAT(protector->unprotect(flipped),
              test::FailsWith("protected token cannot be opened with this user's key"));
  EXPECT_THAT(protector->unprotect(sealed.substr(0, sealed.size() - 1)),
              test::FailsWith("protected token cannot be opened with this user's key"));
  EXPECT_THAT(protector->unprotect(""), test::FailsWith("protected token is damaged"));
  EXPECT_THAT(make_aes_gcm_protector({key_of(2)})->unprotect(sealed),
              test::FailsWith("protected token cannot be opened with this user's key"));
  // A protector holding both keys opens what either sealed.
  EXPECT_EQ(*make_aes_gcm_protector({key_of(2), key_of(1)})->unprotect(sealed), "refresh-token");
}

// The file store must make its folder and key file readable by the owner alone.
TEST(FileKeyStore, KeepsTheKeyPrivate) {
  TempDir temp;
  const auto path = temp.path() / "config" / "com.velmora.app.token-key";
  auto store = make_file_key_store(path);
  // No file yet is Absent, which lets a caller make and store a new key.
  EXPECT_EQ(store->lookup({}).status, Status::Absent);
  ASSERT_TRUE(store->store(key_of(9), {}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only permission bits are compared: 0600 for the key, 0700 for its folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const auto found = store->lookup({});
  EXPECT_EQ(found.status, Status::Found);
  EXPECT_EQ(found.key, key_of(9));

  write_file(path, "not a key");
  EXPECT_EQ(store->lookup({}).status, Status::Absent) << "a damaged key may be replaced";

  fs::remove(path);
  fs::create_directory(path);
  // A directory at the key path cannot be read, so the store answers NoAnswer rather than Absent,
  // and no caller may replace a key that may still exist.
  EXPECT_EQ(store->lookup({}).status, Status::NoAnswer) << "one that cannot be read may hold the key";
}

// The bus address points at a socket path that does not exist and DISPLAY is removed, so the
// lookup has nothing to reach.
TEST(SecretServiceKeyStore, NoSessionBusMeansUnavailable) {
  // No keyring runs here: the store must say so rather than hang or fail hard.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
  ::unsetenv("DISPLAY");
  const auto lookup = make_secret_service_key_store()->lookup({});
  // It must report Unavailable and give a reason, rather than failing or waiting.
  EXPECT_EQ(lookup.status, Status::Unavailable);
  EXPECT_FALSE(lookup.detail.empty());
}

// A keyring the test scripts, counting what it is asked. Slow, it stands for
// a keyring behind its unlock prompt: it answers once woken, or gives up when
// its caller asks it to stop.
class FakeKeyring final : public TokenKeyStore {
 public:
  // Answers replies at once; Slow waits in lookup until woken or stopped; Locked says NoAnswer at
  // once; Missing says Unavailable.
  enum class Mode { Answers, Slow, Locked, Missing };
  explicit FakeKeyring(Mode mode, std::optional<TokenKey> holds = std::nullopt)
      : m_mode(mode), m_holds(holds) {}

  std::string name() const override { return "fake keyring"; }

  // Every call is counted, including those that end early.
  Lookup lookup(std::stop_token stop) override {
    std::unique_lock lock(m_mutex);
    ++m_lookups;
    if (m_mode == Mode::Missing) return {Status::Unavailable, {}, "no keyring here"};
    if (m_mode == Mode::Locked) return {Status::NoAnswer, {}, "the keyring is locked"};
    // The wait with a stop_token returns false when stop is requested before the mode leaves Slow;
    // that path counts as one cancellation.
    if (!m_changed.wait(lock, stop, [&] { return m_mode != Mode::Slow; })) {
      ++m_cancelled;
      return {Status::NoAnswer, {}, "cancelled"};
    }
    if (m_holds) return {Status::Found, *m_holds, {}};
    return {Status::Absent, {}, {}};
  }

  // Only an answering keyring stores. A slow store waits for wake or stop, and a refusing one
  // fails after counting the call.
  Result<void> store(const TokenKey& key, std::stop_token stop) override {
    std::unique_lock lock(m_mutex);
    ++m_stores;
    if (m_mode != Mode::Answers) return fail("cannot store now");
    if (!m_changed.wait(lock, stop, [&] { return !m_slow_to_store; })) return fail("cancelled");
    if (m_refuses_to_store) return fail("refused");
    m_holds = key;
    return success();
  }

  // Turns Slow or Locked into Answers and releases a slow store; notify_all wakes every waiting
  // lookup or store.
  void wake() {
    std::lock_guard lock(m_mutex);
    if (m_mode == Mode::Slow || m_mode == Mode::Locked) m_mode = Mode::Answers;
    m_slow_to_store = false;
    m_changed.notify_all();
  }
  void refuse_to_store() { m_refuses_to_store = true; }
  void be_slow_to_store() { m_slow_to_store = true; }

  std::optional<TokenKey> holds() {
    std::lock_guard lock(m_mutex);
    return m_holds;
  }
  int lookups() {
    std::lock_guard lock(m_mutex);
    return m_lookups;
  }
  int stores() {
    std::lock_guard lock(m_mutex);
    return m_stores;
  }
  int cancelled() {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
  }

 private:
  std::mutex m_mutex;
  // condition_variable_any is needed because only it can wait on a stop_token.
  std::condition_variable_any m_changed;
  Mode m_mode;
  std::optional<TokenKey> m_holds;
  bool m_refuses_to_store = false;
  bool m_slow_to_store = false;
  int m_lookups = 0, m_stores = 0, m_cancelled = 0;
};

using Mode = FakeKeyring::Mode;

Account signed_in(const std::string& who) {
  return Account{"sub-" + who,       who + "@example.com", "Ada",      "Lovelace",      "Ada Lovelace",
                 "https://p/" + who, "id-" + who,          1700000000, "refresh-" + who};
}

// How many threads of this process carry `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++count;
  }
  return count;
}

// A data folder and a key file in a temporary home; the protector of one run
// over a fake keyring and the real key file.
struct Home {
  TempDir temp;
  const fs::path data_dir = temp.path() / "data" / "com.velmora.app";
  const fs::path key_path = temp.path() / "config" / "com.velmora.app.token-key";

  std::shared_ptr<TokenProtector> start(std::shared_ptr<FakeKeyring> keyring,
                                        KeyringLimits limits = quick()) {
    return make_keyring_token_protector(std::move(keyring), make_file_key_store(key_path), limits);
  }
  // A 100 ms wait for an answer and a 60 s back-off before the keyring is asked again.
  static KeyringLimits quick() { return {milliseconds(100), milliseconds(60'000)}; }

  // config.json of `who`, its tokens sealed with `key`.
  void sign_in_earlier(const std::string& who, const TokenKey& key) {
    Settings s = default_settings();
    s.account = signed_in(who);
    // A plain AES-GCM protector over one key stands for the protector of an earlier run that
    // sealed these tokens.
    ASSERT_TRUE(persist_settings(s, data_dir, *make_aes_gcm_protector({key})));
  }
  // The tokens as config.json holds them.
  StoredTokens stored_tokens() {
    // The raw file is parsed without opening tokens, so the sealed strings come back as stored.
    auto text = read_settings_text(read_file(data_dir / kConfigFileName));
    EXPECT_TRUE(text);
    if (!text) return {};
    return {text->settings.account.id_token, text->settings.account.refresh_token};
  }
  // The account config.json holds, opened with `keys`.
  Account account_on_disk(std::vector<TokenKey> keys) {
    // Only the given keys are tried, so a match shows which key sealed the tokens.
    return load_settings(data_dir, *make_aes_gcm_protector(std::move(keys))).account;
  }
  // A fresh file store reads the key file, so this reflects the disk and not a cached key.
  std::optional<TokenKey> key_file() {
    const auto found = make_file_key_store(key_path)->lookup({});
    if (found.status != Status::Found) return std::nullopt;
    return found.key;
  }
};

// KeyFile is the key file before start; AtStart is what load_stored_settings makes of the tokens;
// SignIn is which key a later sign-in must seal with.
enum class KeyFile { None, HoldsFileKey, Unreadable };
enum class AtStart { SignedIn, Unopenable, KeptSealed };
enum class SignIn { SealsWithKeyringKey, SealsWithFileKey, NewKeyInKeyring, NewKeyInFile, KeyNotKnown };

struct KeyCase {
  std::string name;
  std::function<std::shared_ptr<FakeKeyring>()> keyring;
  KeyFile key_file;
  // The key that sealed config.json's account; none: nobody signed in yet.
  std::optional<TokenKey> sealed_with;
  AtStart at_start;
  // Keyring lookups made during start-up; zero when no stored tokens need opening.
  int lookups_at_start;
  SignIn sign_in;
};

const TokenKey kKeyringKey = key_of(1);
const TokenKey kFileKey = key_of(2);
const TokenKey kLostKey = key_of(3);

TEST(TokenKey, FoundWhenNeededAndNeverMadeTwice) {
  const auto keyring = [](Mode mode, std::optional<TokenKey> holds = std::nullopt) {
    return [=] { return std::make_shared<FakeKeyring>(mode, holds); };
  };
  const auto refusing = [] {
    auto ring = std::make_shared<FakeKeyring>(Mode::Answers);
    ring->refuse_to_store();
    return ring;
  };
  const auto slow_to_store = [] {
    auto ring = std::make_shared<FakeKeyring>(Mode::Answers);
    ring->be_slow_to_store();
    return ring;
  };
  // Take "keyring slow, key file present": the file key opens the tokens, so start-up is signed in
  // after one lookup, and the sign-in seals with the file key without storing to the keyring. With
  // "keyring fast with none, tokens of a lost key", the tokens cannot be opened and are dropped,
  // and the sign-in makes a new keyring key.
  const KeyCase cases[] = {
      {"keyring fast with a key", keyring(Mode::Answers, kKeyringKey), KeyFile::None, kKeyringKey,
       AtStart::SignedIn, 1, SignIn::SealsWithKeyringKey},
      {"keyring fast with a key, no account yet", keyring(Mode::Answers, kKeyringKey), KeyFile::None,
       std::nullopt, AtStart::SignedIn, 0, SignIn::SealsWithKeyringKey},
      {"keyring fast with none and no key file", keyring(Mode::Answers), KeyFile::None, std::nullopt,
       AtStart::SignedIn, 0, SignIn::NewKeyInKeyring},
      {"keyring fast with none, tokens of a lost key", keyring(Mode::Answers), KeyFile::None, kLostKey,
       AtStart::Unopenable, 1, SignIn::NewKeyInKeyring},
      {"keyring slow, key file absent", keyring(Mode::Slow, kKeyringKey), KeyFile::None, kKeyringKey,
       AtStart::KeptSealed, 1, SignIn::KeyNotKnown},
      {"keyring slow, no account yet", keyring(Mode::Slow, kKeyringKey), KeyFile::None, std::nullopt,
       AtStart::SignedIn, 0, SignIn::KeyNotKnown},
      {"keyring locked, key file absent", keyring(Mode::Locked, kKeyringKey), KeyFile::None, kKeyringKey,
       AtStart::KeptSealed, 1, SignIn::KeyNotKnown},
      {"keyring slow, key file present", keyring(Mode::Slow, kKeyringKey), KeyFile::HoldsFileKey, kFileKey,
       AtStart::SignedIn, 1, SignIn::SealsWithFileKey},
      {"keyring slow, key file present, tokens of the keyring's key", keyring(Mode::Slow, kKeyringKey),
       KeyFile::HoldsFileKey, kKeyringKey, AtStart::KeptSealed, 1, SignIn::SealsWithFileKey},
      {"both hold a key", keyring(Mode::Answers, kKeyringKey), KeyFile::HoldsFileKey, kFileKey,
       AtStart::SignedIn, 1, SignIn::SealsWithKeyringKey},
      {"key file unreadable", keyring(Mode::Answers), KeyFile::Unreadable, kFileKey, AtStart::KeptSealed, 1,
       SignIn::KeyNotKnown},
      {"no keyring at all", keyring(Mode::Missing), KeyFile::None, std::nullopt, AtStart::SignedIn, 0,
       SignIn::NewKeyInFile},
      {"no keyring, key file present", keyring(Mode::Missing), KeyFile::HoldsFileKey, kFileKey,
       AtStart::SignedIn, 1, SignIn::SealsWithFileKey},
      {"no keyring, tokens of a keyring elsewhere", keyring(Mode::Missing), KeyFile::None, kKeyringKey,
       AtStart::KeptSealed, 1, SignIn::NewKeyInFile},
      {"keyring refuses to keep a key", refusing, KeyFile::None, std::nullopt, AtStart::SignedIn, 0,
       SignIn::NewKeyInFile},
      {"keyring slow to keep a key", slow_to_store, KeyFile::None, std::nullopt, AtStart::SignedIn, 0,
       SignIn::NewKeyInFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    if (c.key_file == KeyFile::HoldsFileKey) {
      ASSERT_TRUE(make_file_key_store(home.key_path)->store(kFileKey, {}));
    }
    // A directory at the key path makes the key file unreadable.
    if (c.key_file == KeyFile::Unreadable) fs::create_directories(home.key_path);
    if (c.sealed_with) home.sign_in_earlier("earlier", *c.sealed_with);
    const auto ring = c.keyring();
    // Built after the disk is set up, so only the protector's own start-up can ask the keyring.
    const auto protector = home.start(ring);

    // Start-up.
    LoadedSettings loaded = load_stored_settings(home.data_dir, *protector);
    EXPECT_EQ(ring->lookups(), c.lookups_at_start);
    const Account earlier = c.sealed_with ? signed_in("earlier") : Account{};
    Account without_tokens = earlier;
    without_tokens.id_token.clear();
    without_tokens.refresh_token.clear();
    // The sealed tokens on disk before the store writes anything; empty when nobody signed in
    // earlier.
    const auto before = c.sealed_with ? std::optional(home.stored_tokens()) : std::nullopt;
    switch (c.at_start) {
      case AtStart::SignedIn:
        EXPECT_EQ(loaded.record.account, earlier);
        EXPECT_FALSE(loaded.kept_sealed);
        break;
      case AtStart::Unopenable:
        EXPECT_EQ(loaded.record.account, without_tokens);
        EXPECT_FALSE(loaded.kept_sealed);
        break;
      case AtStart::KeptSealed:
        EXPECT_EQ(loaded.record.account, without_tokens) << "signed out while the key is not known";
        EXPECT_EQ(loaded.kept_sealed, before);
        break;
    }

    // A settings save: tokens kept sealed go back as they were.
    SettingsStore store(std::move(loaded), home.data_dir, protector);
    Settings page = default_settings();
    page.language = "de";
    ASSERT_TRUE(store.store_page_record(page));
    // Kept tokens return unchanged, tokens that cannot be opened are written back empty, and
    // tokens that were opened are sealed again with one of the two known keys.
    if (c.at_start == AtStart::KeptSealed) {
      EXPECT_EQ(home.stored_tokens(), before);
    } else if (c.at_start == AtStart::Unopenable) {
      EXPECT_EQ(home.stored_tokens(), StoredTokens{});
    } else if (c.sealed_with) {
      EXPECT_EQ(home.account_on_disk({kKeyringKey, kFileKey}), earlier);
    }

    // A sign-in seals new tokens.
    const auto written = store.write_account(signed_in("new"));
    EXPECT_EQ(store.snapshot().account, signed_in("new")) << "a sign-in is live even when it was not stored";
    const bool had_key_file = c.key_file != KeyFile::None;
    switch (c.sign_in) {
      case SignIn::SealsWithKeyringKey:
      case SignIn::SealsWithFileKey: {
        ASSERT_TRUE(written) << written.error();
        const TokenKey key = c.sign_in == SignIn::SealsWithKeyringKey ? kKeyringKey : kFileKey;
        EXPECT_EQ(home.account_on_disk({key}), signed_in("new"));
        // Any key found by start-up is reused, so the keyring is never asked to store one.
        EXPECT_EQ(ring->stores(), 0) << "an existing key is never replaced";
        // The key file is left exactly as the case set it up.
        EXPECT_EQ(home.key_file(), had_key_file ? std::optional(kFileKey) : std::nullopt);
        break;
      }
      case SignIn::NewKeyInKeyring:
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(ring->holds());
        EXPECT_EQ(home.account_on_disk({*ring->holds()}), signed_in("new"));
        // A key kept in the keyring means no key file is made.
        EXPECT_FALSE(fs::exists(home.key_path));
        break;
      case SignIn::NewKeyInFile:
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(home.key_file());
        EXPECT_EQ(home.account_on_disk({*home.key_file()}), signed_in("new"));
        break;
      case SignIn::KeyNotKnown:
        ASSERT_FALSE(written);
        // With the keyring still able to answer, no key may be made, since it could differ from
        // the one the keyring holds.
        EXPECT_NE(written.error().find("the token key is not known yet"), std::string::npos)
            << written.error();
        EXPECT_EQ(ring->stores(), 0);
        EXPECT_EQ(fs::exists(home.key_path), had_key_file)
            << "no key file is made while the keyring may hold one";
        if (before) {
          EXPECT_EQ(home.stored_tokens(), before);
        }
        break;
    }
    // The slow store is released first; stop_key_lookups then waits for it, and the keyring must
    // end up holding the same key as the key file.
    if (c.name == "keyring slow to keep a key") {
      ring->wake();
      protector->stop_key_lookups();
      EXPECT_EQ(ring->holds(), home.key_file()) << "a store that lands late keeps the same key";
    }
    // Each case ends any open question so no keyring thread outlives it.
    protector->stop_key_lookups();
  }
}

TEST(TokenKey, ASlowKeyringCostsNoTokens) {
  Home home;
  home.sign_in_earlier("ada", kKeyringKey);
  const StoredTokens sealed = home.stored_tokens();
  const auto ring = std::make_shared<FakeKeyring>(Mode::Slow, kKeyringKey);
  std::vector<std::string> warnings;
  {
    // Only lines on the error stream are kept, so the test can check the start-up warning alone.
    ScopedLogCapture capture([&](LogStream stream, std::string_view line) {
      if (stream == LogStream::Err) warnings.emplace_back(line);
    });
    const auto protector = home.start(ring, {milliseconds(100), milliseconds(60'000)});
    // Start-up finds the keyring slow and no key file, so the tokens stay sealed while the names
    // stay live.
    SettingsStore store(load_stored_settings(home.data_dir, *protector), home.data_dir, protector);
    EXPECT_FALSE(store.snapshot().account.google_email.empty()) << "the names stay";
    EXPECT_TRUE(store.snapshot().account.id_token.empty());
    // Each save writes the kept tokens back unchanged, whatever the language.
    for (const char* language : {"de", "fr"}) {
      Settings page = default_settings();
      page.language = language;
      ASSERT_TRUE(store.store_page_record(page));
      EXPECT_EQ(home.stored_tokens(), sealed);
    }
    // The question asked at start-up is still open: a later need within the
    // back-off does not wait for it again.
    EXPECT_THAT(
        store.write_account(signed_in("bob")),
        test::FailsWith(
            "cannot protect tokens: the token key is not known yet: fake keyring: did not answer in time"));
    // The start-up lookup is still open, and the back-off stops a second one.
    EXPECT_EQ(ring->lookups(), 1);
    EXPECT_EQ(home.stored_tokens(), sealed);
  }
  EXPECT_EQ(warnings,
            std::vector<std::string>{"[velmora] Signed out for now: the token key is not known yet: "
                                     "fake keyring: did not answer in time. The stored sign-in is kept "
                                     "as it is."});
  // Leaving the scope drops the store and protector, and that ends the lookup still waiting.
  EXPECT_EQ(ring->cancelled(), 1) << "the question open at shutdown was ended";
  EXPECT_FALSE(fs::exists(home.key_path));

  // The next start, with a keyring that answers: the account is back.
  ring->wake();
  const auto next = home.start(ring);
  EXPECT_EQ(load_settings(home.data_dir, *next).account, signed_in("ada"));
}

TEST(TokenKey, ALateAnswerServesTheNextNeed) {
  Home home;
  const auto ring = std::make_shared<FakeKeyring>(Mode::Slow, kKeyringKey);
  // A 50 ms wait and a long back-off: no second lookup can happen within this test.
  const auto protector = home.start(ring, {milliseconds(50), milliseconds(60'000)});
  const std::string sealed = *make_aes_gcm_protector({kKeyringKey})->protect("token");

  EXPECT_EQ(protector->open(sealed).outcome, Outcome::KeyNotKnownYet);
  EXPECT_THAT(
      protector->protect("new"),
      test::FailsWith(
          "cannot protect tokens: the token key is not known yet: fake keyring: did not answer in time"));
  EXPECT_EQ(ring->lookups(), 1);

  // The unlock prompt is answered: the open question ends, and its answer is
  // taken without asking again.
  ring->wake();
  // Polls for at most 500 × 10 ms = 5 s until the late answer reaches the protector.
  Result<std::string> sealed_now = fail("not yet");
  for (int i = 0; i < 500 && !sealed_now; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    sealed_now = protector->protect("new");
  }
  ASSERT_TRUE(sealed_now);
  EXPECT_EQ(*make_aes_gcm_protector({kKeyringKey})->unprotect(*sealed_now), "new");
  const auto opened = protector->open(sealed);
  EXPECT_EQ(opened.outcome, Outcome::Opened);
  EXPECT_EQ(opened.plain, "token");
  // The single open lookup supplied the key, and no new key was stored.
  EXPECT_EQ(ring->lookups(), 1);
  EXPECT_EQ(ring->stores(), 0);
}

TEST(TokenKey, AskedAgainAfterTheBackOff) {
  Home home;
  const auto ring = std::make_shared<FakeKeyring>(Mode::Locked, kKeyringKey);
  // A back-off of zero means the next need may ask the keyring again.
  const auto protector = home.start(ring, {milliseconds(50), milliseconds(0)});
  const std::string sealed = *make_aes_gcm_protector({kKeyringKey})->protect("token");
  EXPECT_EQ(protector->open(sealed).outcome, Outcome::KeyNotKnownYet);
  EXPECT_EQ(ring->lookups(), 1);
  ring->wake();  // unlocked meanwhile
  // The second need asks again and the now unlocked keyring gives the key.
  EXPECT_EQ(protector->open(sealed).outcome, Outcome::Opened);
  EXPECT_EQ(ring->lookups(), 2);
}

TEST(TokenKey, AStartWithoutAnAccountAsksNothing) {
  Home home;
  {
    Settings signed_out = default_settings();
    signed_out.account.google_email = "left@example.com";  // names without tokens need no key
    // A protector with no keys is enough when the account has no tokens to seal.
    ASSERT_TRUE(persist_settings(signed_out, home.data_dir, *make_aes_gcm_protector({})));
  }
  const auto ring = std::make_shared<FakeKeyring>(Mode::Answers, kKeyringKey);
  const auto protector = home.start(ring);
  SettingsStore store(load_stored_settings(home.data_dir, *protector), home.data_dir, protector);
  Settings page = default_settings();
  page.microphone = "USB mic";
  ASSERT_TRUE(store.store_page_record(page));
  ASSERT_TRUE(store.clear_account());
  // Neither start-up, the save nor the sign-out needed a key, so the keyring was never asked, no
  // key file was made and no keyring thread started.
  EXPECT_EQ(ring->lookups(), 0);
  EXPECT_EQ(ring->stores(), 0);
  EXPECT_FALSE(fs::exists(home.key_path));
  EXPECT_EQ(threads_named("velmora-keyring"), 0);
}

// The keyring stays locked, yet signing out only writes empty tokens and so needs no key.
TEST(TokenKey, SignOutNeedsNoKey) {
  Home home;
  home.sign_in_earlier("ada", kKeyringKey);
  const auto ring = std::make_shared<FakeKeyring>(Mode::Locked, kKeyringKey);
  const auto protector = home.start(ring);
  SettingsStore store(load_stored_settings(home.data_dir, *protector), home.data_dir, protector);
  ASSERT_TRUE(store.clear_account());
  EXPECT_EQ(home.stored_tokens(), StoredTokens{});
  EXPECT_EQ(load_settings(home.data_dir, *make_aes_gcm_protector({kKeyringKey})).account, Account{});
}

TEST(TokenKey, StopEndsAQuestionBehindAnUnlockPrompt) {
  Home home;
  const auto ring = std::make_shared<FakeKeyring>(Mode::Slow, kKeyringKey);
  const auto protector = home.start(ring, {milliseconds(50), milliseconds(0)});
  // The 50 ms wait ends the call while the lookup keeps waiting on its own thread.
  EXPECT_THAT(
      protector->protect("token"),
      test::FailsWith(
          "cannot protect tokens: the token key is not known yet: fake keyring: did not answer in time"));
  EXPECT_EQ(threads_named("velmora-keyring"), 1);
  // Stopping cancels the waiting lookup and joins its thread before returning.
  protector->stop_key_lookups();
  EXPECT_EQ(ring->cancelled(), 1);
  EXPECT_EQ(threads_named("velmora-keyring"), 0) << "joined";
  // After shutdown nothing waits for the keyring any more.
  const auto refused = protector->protect("token");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("shutting down"), std::string::npos) << refused.error();
  EXPECT_EQ(ring->lookups(), 1);
}

}  // namespace
}  // namespace velmora
