/*
 * Supplies the default record, a member-wise copy, the table of the 27 fields and the lookup from
 * a JSON key to a field number. The table ties each key to its kind and to a member pointer into
 * Settings or its Account. Its order is the one that JSON writing, the positional array form and
 * the field numbers all follow, so moving an entry changes what existing files mean.
 */
#include "settings/settings.h"

namespace velmora {

std::string default_cloud_language() { return "unknown"; }
std::string default_cloud_mode() { return "transcribe"; }

Settings default_settings() {
  Settings s;
  s.microphone = "default";
  s.whisper_model = "cloud-indic-v1";
  s.toggle_hotkey = "CmdOrCtrl+Shift+Space";
  s.push_to_talk_hotkey = "CapsLock";
  s.language = "en";
  s.fixup_hotkey = "CmdOrCtrl+Shift+Semicolon";
  s.cloud_language = default_cloud_language();
  s.cloud_mode = default_cloud_mode();
  return s;
}

Settings clone_settings(const Settings& settings) {
  // std::string never shares storage between copies, so a member-wise copy is deep.
  return settings;
}

// Built once, on the first call, as a function-local static, and shared by every caller after
// that. Each entry's kind has to match the type of its member. An entry moved within the table
// changes the output order and the meaning of each position in an array-form file.
const std::array<SettingsField, kSettingsFieldCount>& settings_fields() {
  using K = SettingsFieldKind;
  static const std::array<SettingsField, kSettingsFieldCount> fields{{
      {"microphone", K::Text, &Settings::microphone},
      {"whisperModel", K::Text, &Settings::whisper_model},
      {"modelDir", K::Text, &Settings::model_dir},
      {"toggleHotkey", K::Text, &Settings::toggle_hotkey},
      {"pushToTalkHotkey", K::Text, &Settings::push_to_talk_hotkey},
      {"language", K::Text, &Settings::language},
      {"initialPrompt", K::Text, &Settings::initial_prompt},
      {"saveTranscriptions", K::Flag, &Settings::save_transcriptions},
      {"keepAudioClips", K::Flag, &Settings::keep_audio_clips},
      {"fixupHotkey", K::Text, &Settings::fixup_hotkey},
      {"streamingCaptions", K::Flag, &Settings::streaming_captions},
      {"vadSilenceMs", K::U32, &Settings::vad_silence_ms},
      {"loginStartup", K::Flag, &Settings::login_startup},
      {"startHiddenOnLogin", K::Flag, &Settings::start_hidden_on_login},
      {"prewarmMicrophone", K::Flag, &Settings::prewarm_microphone},
      {"formAwareDictation", K::Flag, &Settings::form_aware_dictation},
      {"cloudLanguage", K::Text, &Settings::cloud_language},
      {"cloudMode", K::Text, &Settings::cloud_mode},
      {"googleSub", K::Text, &Account::google_sub},
      {"googleEmail", K::Text, &Account::google_email},
      {"googleGivenName", K::Text, &Account::google_given_name},
      {"googleFamilyName", K::Text, &Account::google_family_name},
      {"googleName", K::Text, &Account::google_name},
      {"googlePicture", K::Text, &Account::google_picture},
      {"idToken", K::Text, &Account::id_token},
      {"idTokenExpiresAt", K::I64, &Account::id_token_expires_at},
      {"refreshToken", K::Text, &Account::refresh_token},
  }};
  return fields;
}

std::optional<std::size_t> settings_field_index(std::string_view key) {
  // "hotkey" gives 3, the position of "toggleHotkey" in the table, so moving that entry means
  // changing this number too.
  if (key == "hotkey") return 3;
  const auto& fields = settings_fields();
  // A linear search over 27 entries with exact, case-sensitive comparison: "ToggleHotkey" or
  // "toggle_hotkey" gives nullopt.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

}  // namespace velmora
