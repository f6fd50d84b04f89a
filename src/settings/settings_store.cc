/*
 * Holds the live settings record under m_mutex, and every change persists while that lock is held.
 * store_page_record writes first and adopts the record only on success. The account writers change
 * m_live first and keep the change even when the write fails. Each account writer drops
 * m_kept_sealed, so later calls to write_record seal m_live's tokens through the protector instead
 * of writing back the tokens that start-up kept.
 */
#include "settings/settings_store.h"

namespace velmora {

SettingsStore::SettingsStore(LoadedSettings loaded, std::filesystem::path data_dir,
                             std::shared_ptr<TokenProtector> protector)
    : m_live(std::move(loaded.record)),
      m_kept_sealed(std::move(loaded.kept_sealed)),
      m_data_dir(std::move(data_dir)),
      m_protector(std::move(protector)) {}

Settings SettingsStore::snapshot() const {
  MutexLock lock(m_mutex);
  return clone_settings(m_live);
}

Result<void> SettingsStore::write_record(const Settings& record) {
  // While start-up's tokens are kept, they are written back as read, so no key lookup is needed;
  // otherwise persist_settings seals them through m_protector.
  if (m_kept_sealed) return write_settings_file(record, m_data_dir, *m_kept_sealed);
  return persist_settings(record, m_data_dir, *m_protector);
}

Result<void> SettingsStore::store_page_record(Settings page_record) {
  MutexLock lock(m_mutex);
  page_record.account = m_live.account;
  VELMORA_TRY(write_record(page_record));
  m_live = std::move(page_record);
  return success();
}

Result<void> SettingsStore::write_account(const Account& account,
                                          const std::function<void(const Settings& live)>& while_locked) {
  auto tokens = seal_tokens(*m_protector, account.id_token, account.refresh_token);
  MutexLock lock(m_mutex);
  m_live.account = account;
  // The kept tokens belonged to the replaced account; once they are dropped, every later write
  // seals m_live's own tokens.
  m_kept_sealed.reset();
  // A failed seal is returned only after the account changed, so the live record is signed in even
  // then.
  VELMORA_TRY(tokens);
  VELMORA_TRY(write_settings_file(m_live, m_data_dir, *tokens));
  if (while_locked) while_locked(m_live);
  return success();
}

Result<void> SettingsStore::clear_account() {
  MutexLock lock(m_mutex);
  m_live.account = Account{};
  m_kept_sealed.reset();
  return persist_settings(m_live, m_data_dir, *m_protector);
}

Result<bool> SettingsStore::update_account(
    const std::function<std::optional<Account>(const Account& live)>& change) {
  MutexLock lock(m_mutex);
  auto changed = change(m_live.account);
  // Nothing changes and nothing is written: the kept tokens stay as they were.
  if (!changed) return false;
  m_live.account = std::move(*changed);
  m_kept_sealed.reset();
  // Sealed under the lock: a renewal runs while signed in, when the key is
  // known already (short of a sign-in that only memory holds).
  VELMORA_TRY(persist_settings(m_live, m_data_dir, *m_protector));
  return true;
}

void SettingsStore::stop_key_lookups() {
  if (m_protector) m_protector->stop_key_lookups();
}

}  // namespace velmora
