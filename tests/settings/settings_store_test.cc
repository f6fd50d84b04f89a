/*
 * Tests SettingsStore, which keeps the live Settings record in memory and writes it to config.json
 * in a data folder through a token protector. Each fixture test builds a signed-in store and
 * drives one writer: store_page_record, write_account, update_account or clear_account. It then
 * compares snapshot() with what load_settings reads back. FakeTokenProtector's fail_protect flag
 * and protect_calls counter force a failed sealing and show whether sealing was tried. The last
 * test starts from a LoadedSettings whose tokens stayed sealed and checks what each writer leaves
 * on disk.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "support/result_matchers.h"
#include "test_helpers.h"

namespace velmora {
namespace {

using testing::FakeTokenProtector;
using testing::read_file;
using testing::TempDir;

// A fully signed-in account with both tokens set; tests compare against it to show the account
// survived a page save or a failed write.
Account signed_in_account() {
  return Account{"sub-1",       "a@example.com", "Ada",      "Lovelace", "Ada Lovelace",
                 "https://p/1", "id-1",          1700000000, "refresh-1"};
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The store starts from defaults plus the signed-in account, and nothing is on disk yet.
  SettingsStoreTest() {
    Settings live = default_settings();
    live.account = signed_in_account();
    // The protector is shared with the store, so tests can flip fail_protect or read protect_calls
    // after construction.
    store.emplace(live, temp.path() / "data", protector);
  }
  // Reads config.json back through the same fake protector, so sealed tokens are opened and the
  // result compares equal to snapshot() when the write went through.
  Settings on_disk() { return load_settings(temp.path() / "data", *protector); }

  TempDir temp;
  std::shared_ptr<FakeTokenProtector> protector = std::make_shared<FakeTokenProtector>();
  // Held in an optional so it can be built in the constructor body once temp and protector exist;
  // being declared last, it is destroyed before the folder is removed.
  std::optional<SettingsStore> store;
};

TEST_F(SettingsStoreTest, SnapshotTakenBeforeASaveKeepsTheOldRecord) {
  // Held by value, so it must still show the defaults ("en", 0) after the save replaces the live
  // record.
  const Settings before = store->snapshot();
  Settings page = default_settings();
  page.language = "de";
  page.vad_silence_ms = 800;
  // store_page_record replaces the live record with page, apart from the account.
  ASSERT_TRUE(store->store_page_record(page));
  EXPECT_EQ(before.language, "en");
  EXPECT_EQ(before.vad_silence_ms, 0u);
  EXPECT_EQ(store->snapshot().language, "de");
}

TEST_F(SettingsStoreTest, PageRecordNeverChangesTheAccount) {
  Settings page = default_settings();
  page.microphone = "USB mic";
  // The page carries another account; the store must drop it and keep its own.
  page.account = Account{"intruder", "x@y", "", "", "", "", "", 0, ""};
  ASSERT_TRUE(store->store_page_record(page));

  // The expected record is the page with the live account put back, both in memory and in the
  // file.
  Settings expected = page;
  expected.account = signed_in_account();
  EXPECT_EQ(store->snapshot(), expected);
  EXPECT_EQ(on_disk(), expected);
}

// The three writers treat a failed write differently: a page record is dropped, a sign-in stays
// live, and a sign-out takes effect anyway.
TEST_F(SettingsStoreTest, FailedWritesFollowEachWritersRule) {
  const Settings original = store->snapshot();
  // Every protect call now fails, so any write that has tokens to seal fails.
  protector->fail_protect = true;

  Settings page = default_settings();
  page.language = "fr";
  EXPECT_EQ(store->store_page_record(page).error(), "protection refused");
  EXPECT_EQ(store->snapshot(), original) << "a page record that was not written is not live";

  Account other = signed_in_account();
  other.google_sub = "sub-2";
  bool ran = false;
  // The callback runs only after the account was stored, so here it must not run.
  EXPECT_THAT(store->write_account(other, [&](const Settings&) { ran = true; }),
              test::FailsWith("protection refused"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(store->snapshot().account, other) << "a new sign-in stays in memory";

  // Signing out protects nothing, so break the file itself.
  protector->fail_protect = false;
  // A folder where config.json should be makes the file write fail without any protect call, since
  // signing out leaves no tokens to seal.
  std::filesystem::create_directories(temp.path() / "data" / "config.json");
  EXPECT_EQ(store->clear_account().error(), "Is a directory (os error 21)");
  EXPECT_EQ(store->snapshot().account, Account{}) << "signed out even when the write failed";
}

TEST_F(SettingsStoreTest, SignInAndOutArePersisted) {
  Account account = signed_in_account();
  account.google_sub = "sub-9";
  std::string seen_sub;
  // The callback is handed the live settings after the write; seen_sub shows it saw the new
  // account.
  ASSERT_TRUE(
      store->write_account(account, [&](const Settings& live) { seen_sub = live.account.google_sub; }));
  EXPECT_EQ(seen_sub, "sub-9");
  EXPECT_EQ(on_disk().account, account);
  // The plain refresh token must not show in the file, because the fake protector reverses and
  // flips its bytes.
  EXPECT_EQ(read_file(temp.path() / "data" / "config.json").find("refresh-1"), std::string::npos);

  ASSERT_TRUE(store->clear_account());
  Settings expected = store->snapshot();
  EXPECT_EQ(expected.account, Account{});
  EXPECT_EQ(on_disk(), expected);
}

TEST_F(SettingsStoreTest, AccountUpdateDecidesOnTheLiveAccount) {
  // Declined: nothing changes, nothing is written.
  const int writes_before = protector->protect_calls;
  // update_account gives the change the live account; an empty optional declines it, and the
  // outcome is ok holding false.
  auto outcome = store->update_account([](const Account&) { return std::optional<Account>{}; });
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(protector->protect_calls, writes_before);
  // No protect call and no file means the decline wrote nothing at all.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "data" / "config.json"));

  // Accepted: the change sees the live account and is persisted.
  const auto renew_to = [](std::string token) {
    // The change copies the account it is handed and swaps only id_token, so a match with
    // signed_in_account below proves it was given the live account.
    return [token](const Account& live) {
      Account renewed = live;
      renewed.id_token = token;
      return std::optional<Account>{renewed};
    };
  };
  outcome = store->update_account(renew_to("id-2"));
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(*outcome);
  Account expected = signed_in_account();
  expected.id_token = "id-2";
  EXPECT_EQ(store->snapshot().account, expected);
  EXPECT_EQ(on_disk().account, expected);

  // A failed write keeps the change in memory.
  protector->fail_protect = true;
  // With sealing refused the outcome is the error, yet memory holds id-3 while the file keeps id-2
  // from the last good write.
  outcome = store->update_account(renew_to("id-3"));
  EXPECT_EQ(outcome.error(), "protection refused");
  EXPECT_EQ(store->snapshot().account.id_token, "id-3");
  protector->fail_protect = false;
  EXPECT_EQ(on_disk().account.id_token, "id-2");
}

// Start-up kept config.json's tokens sealed (their key was not known yet): the
// live record is signed out with its names, and what each writer then stores.
TEST(SettingsStoreKeptSealed, TokensGoBackAsTheyWereUntilTheAccountChanges) {
  // Tokens as config.json held them, still sealed; the store gets them beside a record whose
  // tokens are empty.
  const StoredTokens kept{"velmora-protected:v1:aWQ=", "velmora-protected:v1:cmVm"};
  Account names_only = signed_in_account();
  names_only.id_token.clear();
  names_only.refresh_token.clear();
  // One writer run against a fresh kept-sealed store: whether it succeeds, the tokens expected in
  // the file, and the account expected in memory.
  struct Case {
    std::string name;
    std::function<Result<void>(SettingsStore&, FakeTokenProtector&)> act;
    bool ok;
    std::optional<StoredTokens> on_disk;  // nothing: config.json never written
    Account live;
  };
  FakeTokenProtector sealer;
  const Account bob{"sub-2", "b@example.com", "Bob", "", "Bob", "", "id-2", 1800000000, "refresh-2"};
  // The fake protector is deterministic, so sealing bob with a separate instance gives the same
  // text the store's own protector writes.
  const StoredTokens bob_sealed = *seal_tokens(sealer, bob.id_token, bob.refresh_token);
  const auto page_save = [](SettingsStore& store) {
    Settings page = default_settings();
    page.language = "de";
    return store.store_page_record(page);
  };
  // A save writes the kept tokens back unchanged. A sign-out writes empty ones and a sign-in
  // writes bob's sealed tokens. A failed sign-in leaves bob live, so the later save must seal his
  // tokens too, fails, and never creates the file.
  const Case cases[] = {
      {"a settings save", [&](SettingsStore& store, FakeTokenProtector&) { return page_save(store); }, true,
       kept, names_only},
      {"sign-out", [](SettingsStore& store, FakeTokenProtector&) { return store.clear_account(); }, true,
       StoredTokens{}, Account{}},
      {"sign-in", [&](SettingsStore& store, FakeTokenProtector&) { return store.write_account(bob); }, true,
       bob_sealed, bob},
      {"sign-in that cannot be sealed, then a settings save",
       [&](SettingsStore& store, FakeTokenProtector& protector) -> Result<void> {
         // The flag stays set for the page save that follows.
         protector.fail_protect = true;
         EXPECT_THAT(store.write_account(bob), test::FailsWith("protection refused"));
         return page_save(store);
       },
       false, std::nullopt, bob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const auto data_dir = temp.path() / "data";
    auto protector = std::make_shared<FakeTokenProtector>();
    Settings record = default_settings();
    record.account = names_only;
    // The store starts signed out in memory while still holding the sealed tokens to write back.
    SettingsStore store(LoadedSettings(record, kept), data_dir, protector);
    EXPECT_EQ(store.snapshot().account, names_only);

    const auto done = c.act(store, *protector);
    EXPECT_EQ(done.ok(), c.ok);
    EXPECT_EQ(store.snapshot().account, c.live);
    if (!c.on_disk) {
      EXPECT_FALSE(std::filesystem::exists(data_dir / kConfigFileName));
      continue;
    }
    // The raw file is parsed without opening tokens, so the sealed strings compare as stored.
    const auto text = read_settings_text(read_file(data_dir / kConfigFileName));
    ASSERT_TRUE(text);
    EXPECT_EQ((StoredTokens{text->settings.account.id_token, text->settings.account.refresh_token}),
              *c.on_disk);
    EXPECT_EQ(text->settings.account.google_sub, c.live.google_sub);
  }
}

}  // namespace
}  // namespace velmora
