// The user's settings: one record of 27 keys in a fixed order. The order is the
// order of every written JSON text, of the positional array form and of the
// field numbers that `settings_field_index` gives.
//
// The live record sits in a SettingsStore (settings_store.h); everybody else
// works on copies. Never log a record: it holds the account's tokens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

// The signed-in Google account, the last nine keys of the record: empty (and 0)
// while nobody is signed in. Sign-in fills it, sign-out empties it, and
// renewal replaces its tokens; the page never sets it.
struct Account {
  std::string google_sub;
  std::string google_email;
  std::string google_given_name;
  std::string google_family_name;
  std::string google_name;
  std::string google_picture;
  std::string id_token;
  std::int64_t id_token_expires_at = 0;  // Unix seconds
  std::string refresh_token;

  bool operator==(const Account&) const = default;
};

struct Settings {
  std::string microphone;
  std::string whisper_model;
  std::string model_dir;
  std::string toggle_hotkey;
  std::string push_to_talk_hotkey;
  std::string language;
  std::string initial_prompt;
  bool save_transcriptions = true;
  bool keep_audio_clips = false;
  std::string fixup_hotkey;
  bool streaming_captions = false;
  std::uint32_t vad_silence_ms = 0;
  bool login_startup = false;
  bool start_hidden_on_login = true;
  bool prewarm_microphone = true;
  bool form_aware_dictation = true;
  std::string cloud_language;
  std::string cloud_mode;
  Account account;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kSettingsFieldCount = 27;

Settings default_settings();
std::string default_cloud_language();
std::string default_cloud_mode();

// An independent copy: no text storage is shared with `settings`.
Settings clone_settings(const Settings& settings);

// The field number of a JSON key (0 to 26); "hotkey" is the older name of
// "toggleHotkey". Exact comparison; any other key is to be ignored (nullopt).
std::optional<std::size_t> settings_field_index(std::string_view key);

enum class SettingsFieldKind { Text, Flag, U32, I64 };

// A field is a member of the record or of its account.
using SettingsMember = std::variant<std::string Settings::*, bool Settings::*, std::uint32_t Settings::*,
                                    std::string Account::*, std::int64_t Account::*>;

// The value that `member` names in `settings` (a Settings, const or not).
template <typename Record, typename T>
auto& field_value(Record& settings, T Settings::*member) {
  return settings.*member;
}
template <typename Record, typename T>
auto& field_value(Record& settings, T Account::*member) {
  return settings.account.*member;
}

struct SettingsField {
  std::string_view key;
  SettingsFieldKind kind;
  SettingsMember member;
};

// The 27 fields in declaration order.
const std::array<SettingsField, kSettingsFieldCount>& settings_fields();

}  // namespace velmora
