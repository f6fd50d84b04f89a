// config.json in the data folder: loading (with the upgrades of older files)
// and atomic saving. The two tokens are stored only in protected form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "settings/settings.h"
#include "settings/token_protector.h"

namespace velmora {

inline constexpr std::string_view kConfigFileName = "config.json";

// Reads config.json once at start-up. Never fails: a missing, unreadable or
// refused file gives the defaults and is left alone. Upgrades an older file in
// place: the old push-to-talk value, retired keys, tokens stored in the clear.
// Never creates the data folder unless one of those upgrades writes.
Settings load_settings(const std::filesystem::path& data_dir, TokenProtector& protector);

// Writes the whole record as config.json (created with its folder, mode 0700,
// when missing). The previous file stays unless the new one is complete. The
// error text has no prefix; nothing is logged. Writes never interleave.
Result<void> persist_settings(const Settings& settings, const std::filesystem::path& data_dir,
                              TokenProtector& protector);

// A token as config.json holds it: empty stays empty, anything else is the
// protector's bytes behind a marker. Reading gives a token without the marker
// back as it is (files of earlier versions held them in the clear) and an empty
// text for one that cannot be opened.
inline constexpr std::string_view kProtectedTokenMarker = "velmora-protected:v1:";
Result<std::string> protect_token(TokenProtector& protector, std::string_view token);
std::string unprotect_token(TokenProtector& protector, std::string_view stored);

}  // namespace velmora
