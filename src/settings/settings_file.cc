/*
 * Loads and saves config.json. Loading reads the file, parses it, opens the sealed tokens through
 * the protector and at once rewrites the file to upgrade older content: the old push-to-talk
 * hotkey, retired keys and tokens left in the clear. Saving seals both tokens first and then
 * replaces the file atomically under a process-wide mutex. While the key is not known yet, the
 * tokens stay exactly as stored, and every write made during loading puts them back unchanged.
 */
#include "settings/settings_file.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "settings/file_ops.h"
#include "settings/settings_json.h"

namespace velmora {
namespace {

// The push-to-talk value that older files may hold; loading replaces it with "CapsLock" and writes
// the file.
constexpr std::string_view kOldPushToTalk = "CmdOrCtrl+Shift+Enter";
// Keys that older files may hold and that nothing reads any more. Any write emits only the 27
// fields, so the rewrite that finding one of these triggers also drops it.
constexpr std::array<std::string_view, 8> kRetiredKeys = {
    "engine",      "groqApiKey",      "llmCleanup",        "ollamaUrl",
    "ollamaModel", "ollamaTimeoutMs", "grammarCorrection", "grammarSkipAboveLogprob"};

bool is_retired_key(std::string_view key) {
  return std::find(kRetiredKeys.begin(), kRetiredKeys.end(), key) != kRetiredKeys.end();
}

// A token counts as in the clear when it is non-empty and lacks the marker.
bool is_plain_token(std::string_view stored) {
  return !stored.empty() && !stored.starts_with(kProtectedTokenMarker);
}

// What `path` is when it is there but not a regular file (nor a link to one).
std::optional<std::string_view> irregular_file_kind(const std::filesystem::path& path) {
  // A failed status call gives none or not_found, and both mean nothing to warn about.
  std::error_code ignored;
  switch (std::filesystem::status(path, ignored).type()) {
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::regular:
    // The path exists but its type could not be told, so no kind is named and no warning is given.
    case std::filesystem::file_type::unknown:
      return std::nullopt;
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::fifo:
      return "a named pipe";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
      return "a device";
    default:
      return "an unusual file";
  }
}

}  // namespace

Result<std::string> protect_token(TokenProtector& protector, std::string_view token) {
  // An empty token stays empty without asking the protector, so a signed-out record never waits
  // for the key.
  if (token.empty()) return std::string();
  VELMORA_ASSIGN_OR_RETURN(auto sealed, protector.protect(token));
  // The stored form is the marker followed by the sealed bytes in base64, e.g.
  // "velmora-protected:v1:" plus the encoded bytes.
  return std::string(kProtectedTokenMarker) + base64_encode(sealed);
}

Result<StoredTokens> seal_tokens(TokenProtector& protector, std::string_view id_token,
                                 std::string_view refresh_token) {
  StoredTokens stored;
  // Stops at the first token that fails to seal; the refresh token is then not tried.
  VELMORA_ASSIGN_OR_RETURN(stored.id_token, protect_token(protector, id_token));
  VELMORA_ASSIGN_OR_RETURN(stored.refresh_token, protect_token(protector, refresh_token));
  return stored;
}

Result<void> write_settings_file(const Settings& settings, const std::filesystem::path& data_dir,
                                 const StoredTokens& tokens) {
  // One write at a time in the whole process, so two writes never interleave.
  static Mutex write_mutex;
  MutexLock lock(write_mutex);
  VELMORA_TRY(create_private_folder(data_dir));
  // Works on a copy, so the caller's record keeps its plain tokens while the written one carries
  // the stored forms.
  Settings stored = clone_settings(settings);
  stored.account.id_token = tokens.id_token;
  stored.account.refresh_token = tokens.refresh_token;
  return replace_file(data_dir / kConfigFileName, settings_to_pretty_json(stored));
}

Result<void> persist_settings(const Settings& settings, const std::filesystem::path& data_dir,
                              TokenProtector& protector) {
  VELMORA_ASSIGN_OR_RETURN(auto tokens,
                           seal_tokens(protector, settings.account.id_token, settings.account.refresh_token));
  return write_settings_file(settings, data_dir, tokens);
}

LoadedSettings load_stored_settings(const std::filesystem::path& data_dir, TokenProtector& protector) {
  const auto path = data_dir / kConfigFileName;
  // Any failure, whether a missing file or a folder, pipe or device that the reader refuses, gives
  // the defaults without writing anything.
  const auto content = read_whole_file(path);
  if (!content) {
    // Nothing else would tell the user why their settings are not used.
    if (const auto kind = irregular_file_kind(path))
      log_warn(kLevelNamed,
               "{} is {}, not a settings file: starting with the default settings, and leaving it as it is",
               path.string(), *kind);
    return default_settings();
  }
  // Text that is not valid UTF-8, or that does not parse, also gives the defaults, and the file is
  // left untouched.
  if (!is_valid_utf8(*content)) return default_settings();
  auto read = read_settings_text(*content);
  if (!read) return default_settings();

  Settings settings = std::move(read->settings);
  // Snapshots both tokens before the loop below rewrites them, so kept_sealed can restore the
  // file's texts byte for byte.
  const StoredTokens as_stored{settings.account.id_token, settings.account.refresh_token};
  const bool had_plain_token =
      is_plain_token(settings.account.id_token) || is_plain_token(settings.account.refresh_token);
  std::optional<StoredTokens> kept_sealed;
  for (auto* token : {&settings.account.id_token, &settings.account.refresh_token}) {
    if (!token->starts_with(kProtectedTokenMarker)) continue;  // empty, or in the clear
    const auto sealed = base64_decode(std::string_view(*token).substr(kProtectedTokenMarker.size()));
    // When the part after the marker is not valid base64, the protector is not asked and a
    // default-constructed Opening is used.
    auto opening = sealed ? protector.open(*sealed) : TokenProtector::Opening{};
    // If either token's key is not known yet, both tokens are kept as stored. The warning is
    // logged only for the first such token.
    if (opening.outcome == TokenProtector::Opening::Outcome::KeyNotKnownYet) {
      if (!kept_sealed)
        log_warn("Signed out for now: {}. The stored sign-in is kept as it is.", opening.reason);
      kept_sealed = as_stored;
    }
    *token = std::move(opening.plain);
  }
  // Both tokens are cleared, even one that did open, so the record counts as signed out.
  if (kept_sealed) {
    settings.account.id_token.clear();
    settings.account.refresh_token.clear();
  }
  // While tokens are kept sealed, a save writes them back as they were, without calling the
  // protector; otherwise it seals the record's tokens afresh.
  const auto save = [&] {
    return kept_sealed ? write_settings_file(settings, data_dir, *kept_sealed)
                       : persist_settings(settings, data_dir, protector);
  };

  // Records whether an upgrade already saved. Such a save passes through persist_settings, which
  // seals any token found in the clear, so a third write is not needed.
  bool written = false;
  if (settings.push_to_talk_hotkey == kOldPushToTalk) {
    settings.push_to_talk_hotkey = "CapsLock";
    if (auto saved = save(); saved) {
      written = true;
      log_info("Migrated push_to_talk_hotkey: {} -> CapsLock", kOldPushToTalk);
    } else {
      log_error("Failed to migrate push_to_talk_hotkey to CapsLock: {}", saved.error());
    }
  }
  // Only the object form has keys, so an array-form file never takes this step.
  if (read->is_object && std::any_of(read->object_keys.begin(), read->object_keys.end(), is_retired_key)) {
    if (auto saved = save(); saved) {
      written = true;
    } else {
      log_error("Failed to scrub legacy keys from config: {}", saved.error());
    }
  }
  // A token that an earlier version left in the clear is sealed at once rather
  // than at some later save. Without a usable key it stays as it was.
  if (had_plain_token && !written && !kept_sealed) {
    // A failure here is only logged; the record still loads with its tokens opened.
    if (auto saved = persist_settings(settings, data_dir, protector); !saved)
      log_error("Failed to protect the stored tokens: {}", saved.error());
  }
  return LoadedSettings(std::move(settings), std::move(kept_sealed));
}

Settings load_settings(const std::filesystem::path& data_dir, TokenProtector& protector) {
  // Drops kept_sealed, so sealed tokens whose key is unknown read as empty.
  return load_stored_settings(data_dir, protector).record;
}

}  // namespace velmora
