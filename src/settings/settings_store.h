// The live settings record behind its mutex. Readers get whole snapshot copies
// and never hold the lock while they work; the writers below are the only ways
// to change the record, each persisting under the same lock.
//
// Thread-safe; callable from the main thread and from runtime tasks. Holding the
// settings lock, the store takes no other lock of the application's state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/result.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "settings/token_protector.h"

namespace velmora {

class SettingsStore {
 public:
  // `loaded` as start-up read it: tokens it kept sealed are written back as
  // they are until a sign-in, sign-out or renewal replaces the account.
  SettingsStore(LoadedSettings loaded, std::filesystem::path data_dir,
                std::shared_ptr<TokenProtector> protector);

  // A deep copy of the live record, taken under the lock.
  Settings snapshot() const;

  const std::filesystem::path& data_dir() const { return m_data_dir; }

  // Stores a record that the page sent: the nine account keys of the live
  // record replace the page's, the result is persisted, and only when that
  // succeeded does it become the live record. Gives persist_settings' error.
  Result<void> store_page_record(Settings page_record);

  // Sign-in completion: seals the account's tokens (before taking the lock:
  // that may wait for the keyring), puts `account` into the live record and
  // writes it. On a failed seal or write the live record keeps the account.
  // `while_locked` runs after a successful write, still under the lock, with the
  // live record (for the sign-in view).
  Result<void> write_account(const Account& account,
                             const std::function<void(const Settings& live)>& while_locked = {});

  // Sign-out: empties the nine account keys and persists, under the lock. The
  // live record is signed out even when the write fails.
  Result<void> clear_account();

  // A change of the live account that depends on what it holds now (a renewed
  // ID token for the account that asked for it). Under the lock, `change` sees
  // the live account and gives the account to write, or nothing to leave the
  // record alone. True when it wrote; on a failed write the live record keeps
  // the change.
  Result<bool> update_account(const std::function<std::optional<Account>(const Account& live)>& change);

  // Shutdown: ends any wait for the token key (TokenProtector::stop_key_lookups).
  void stop_key_lookups();

 private:
  // With the lock held: `record` as config.json, with the kept tokens if any.
  Result<void> write_record(const Settings& record) REQUIRES(m_mutex);

  mutable Mutex m_mutex;
  Settings m_live GUARDED_BY(m_mutex);
  // config.json's tokens while their key is not known yet; m_live's are empty then.
  std::optional<StoredTokens> m_kept_sealed GUARDED_BY(m_mutex);
  const std::filesystem::path m_data_dir;
  const std::shared_ptr<TokenProtector> m_protector;
};

}  // namespace velmora
