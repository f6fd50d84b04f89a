#include "settings/settings_store.h"

#include "settings/settings_file.h"

namespace velmora {

SettingsStore::SettingsStore(Settings live, std::filesystem::path data_dir, std::shared_ptr<TokenProtector> protector)
    : m_live(std::move(live)), m_data_dir(std::move(data_dir)), m_protector(std::move(protector)) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(m_mutex);
  return clone_settings(m_live);
}

Result<void> SettingsStore::store_page_record(Settings page_record) {
  std::lock_guard lock(m_mutex);
  set_account(page_record, account_of(m_live));
  VELMORA_TRY(persist_settings(page_record, m_data_dir, *m_protector));
  m_live = std::move(page_record);
  return success();
}

Result<void> SettingsStore::write_account(const Account& account,
                                          const std::function<void(const Settings& live)>& while_locked) {
  std::lock_guard lock(m_mutex);
  set_account(m_live, account);
  VELMORA_TRY(persist_settings(m_live, m_data_dir, *m_protector));
  if (while_locked) while_locked(m_live);
  return success();
}

Result<void> SettingsStore::clear_account() {
  std::lock_guard lock(m_mutex);
  set_account(m_live, Account{});
  return persist_settings(m_live, m_data_dir, *m_protector);
}

Result<bool> SettingsStore::update_account(
    const std::function<std::optional<Account>(const Account& live)>& change) {
  std::lock_guard lock(m_mutex);
  auto changed = change(account_of(m_live));
  if (!changed) return false;
  set_account(m_live, *changed);
  VELMORA_TRY(persist_settings(m_live, m_data_dir, *m_protector));
  return true;
}

}  // namespace velmora
