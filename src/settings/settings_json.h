// The JSON form of Settings: an object of camelCase keys (any order, absent
// keys take their defaults, unknown keys are ignored, "hotkey" names
// "toggleHotkey") or a positional array of at most 27 values. Two readers, two
// writers; the writers are byte-exact and always write all 27 keys in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "settings/settings.h"

namespace velmora {

// Reads config.json text: one JSON value with optional whitespace around it.
// Refusals are exact, name the first fault in text order and end with
// " at line {} column {}". Duplicate keys are refused.
Result<Settings> settings_from_text(std::string_view text);

// What config.json's text held besides the record: the keys of its top-level
// object, in text order (empty for the array form).
struct SettingsText {
  Settings settings;
  bool is_object = false;
  std::vector<std::string> object_keys;
};
Result<SettingsText> read_settings_text(std::string_view text);

// Reads a record that a page sent, already parsed: members in ascending key
// order, no positions in the refusals.
Result<Settings> settings_from_value(const Json& value);

// Compact form (the page's copy) and the two-space indented form (config.json,
// no line break after the closing brace).
std::string settings_to_json(const Settings& settings);
std::string settings_to_pretty_json(const Settings& settings);

// One value of field `index` taken from a JSON value, as both readers do it.
// Containers only need their type: the text reader hands in an empty one.
Result<void> assign_settings_field(Settings& settings, std::size_t index, const Json& value);

}  // namespace velmora
