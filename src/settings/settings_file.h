// config.json in the data folder: loading (with the upgrades of older files)
// and atomic saving. The two tokens are stored only in protected form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "settings/settings.h"
#include "settings/token_protector.h"

namespace velmora {

inline constexpr std::string_view kConfigFileName = "config.json";

// The two tokens as config.json holds them: empty stays empty, anything else is
// the protector's bytes behind a marker.
struct StoredTokens {
  std::string id_token;
  std::string refresh_token;
  bool operator==(const StoredTokens&) const = default;
};

// What start-up read. While the key of config.json's tokens is not known yet
// (a keyring that did not answer in time), the record's two tokens are empty,
// so the program counts as signed out, and `kept_sealed` holds them as the
// file does, for every write to put back unchanged.
struct LoadedSettings {
  // Implicit: a record on its own has nothing kept sealed.
  LoadedSettings(Settings record, std::optional<StoredTokens> kept_sealed = std::nullopt)
      : record(std::move(record)), kept_sealed(std::move(kept_sealed)) {}
  Settings record;
  std::optional<StoredTokens> kept_sealed;
};

// Reads config.json once at start-up. Never fails: a missing, unreadable or
// refused file gives the defaults and is left alone. Upgrades an older file in
// place: the old push-to-talk value, retired keys, tokens stored in the clear.
// Never creates the data folder unless one of those upgrades writes. Asks the
// protector for the key only when the file holds a token.
LoadedSettings load_stored_settings(const std::filesystem::path& data_dir, TokenProtector& protector);
// The record alone: tokens whose key is not known yet read as empty.
Settings load_settings(const std::filesystem::path& data_dir, TokenProtector& protector);

// Writes the whole record as config.json (created with its folder, mode 0700,
// when missing). The previous file stays unless the new one is complete. The
// error text has no prefix; nothing is logged. Writes never interleave.
Result<void> persist_settings(const Settings& settings, const std::filesystem::path& data_dir,
                              TokenProtector& protector);

// persist_settings in two steps, for a caller that must not wait for the key
// while it holds a lock: sealing (which may wait for the keyring) and writing
// the record with `tokens` in place of its own two, as they are.
Result<StoredTokens> seal_tokens(TokenProtector& protector, std::string_view id_token,
                                 std::string_view refresh_token);
Result<void> write_settings_file(const Settings& settings, const std::filesystem::path& data_dir,
                                 const StoredTokens& tokens);

// A token as config.json holds it. Reading gives a token without the marker
// back as it is (files of earlier versions held them in the clear).
inline constexpr std::string_view kProtectedTokenMarker = "velmora-protected:v1:";
Result<std::string> protect_token(TokenProtector& protector, std::string_view token);

}  // namespace velmora
