/*
 * Converts between a Settings record and JSON. Reading starts from the defaults and fills fields
 * either from an object keyed by name or from an array in field order. assign_settings_field
 * checks each value against its member's type, and any failure rejects the whole text. Writing
 * walks settings_fields in order and emits every field, either compact or pretty with a two-space
 * indent.
 */
#include "settings/settings_json.h"

#include <bitset>
#include <cstdint>
#include <limits>

#include "base/text.h"

namespace velmora {
namespace {

// The expected type named in the error when the top-level value is neither an object nor an array.
constexpr std::string_view kStructName = "struct Settings";

Result<std::uint32_t> read_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // For example, 4294967295 passes and 4294967296 fails.
    if (u > std::numeric_limits<std::uint32_t>::max())
      return fail("invalid value: integer `{}`, expected u32", u);
    return static_cast<std::uint32_t>(u);
  }
  // Reached only for negative integers, because the unsigned branch above takes every non-negative
  // one. For example, -1 fails, and 1.5 falls through to the type error.
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i < 0) return fail("invalid value: integer `{}`, expected u32", i);
    return static_cast<std::uint32_t>(i);  // "-0" reads as a signed zero
  }
  return invalid_type(value, "u32");
}

Result<std::int64_t> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // For example, 9223372036854775808 is one above the i64 maximum and fails.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `{}`, expected i64", u);
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return invalid_type(value, "i64");
}

template <typename Member, typename Read>
Result<void> assign(Settings& settings, Member member, const Json& value, Read read) {
  VELMORA_ASSIGN_OR_RETURN(auto read_value, read(value));
  field_value(settings, member) = std::move(read_value);
  return success();
}

void append_json_string(std::string& out, std::string_view text) {
  // A record's texts come from valid UTF-8, but a broken one must still give valid JSON.
  const std::string repaired = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  if (!repaired.empty()) text = repaired;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string value_text(const Settings& settings, const SettingsField& field) {
  std::string out;
  std::visit(
      [&](auto member) {
        const auto& value = field_value(settings, member);
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, value);
        } else if constexpr (std::is_same_v<T, bool>) {
          out = value ? "true" : "false";
        } else {
          out = fmt::format("{}", value);
        }
      },
      field.member);
  return out;
}

// Pretty output puts each member on its own line, indented by two spaces, after "{" and uses ": ";
// compact output has no whitespace, e.g. {"microphone":"default",...}.
std::string write_settings(const Settings& settings, bool pretty) {
  std::string out = "{";
  bool first = true;
  for (const auto& field : settings_fields()) {
    if (!first) out += ',';
    first = false;
    if (pretty) out += "\n  ";
    append_json_string(out, field.key);
    out += pretty ? ": " : ":";
    out += value_text(settings, field);
  }
  if (pretty) out += '\n';
  out += '}';
  return out;
}

}  // namespace

Result<void> assign_settings_field(Settings& settings, std::size_t index, const Json& value) {
  // at() throws std::out_of_range for an index of 27 or more.
  const auto& field = settings_fields().at(index);
  return std::visit(
      [&](auto member) -> Result<void> {
        using T = std::decay_t<decltype(field_value(settings, member))>;
        // The reader is chosen from the member's C++ type; field.kind is not consulted.
        if constexpr (std::is_same_v<T, std::string>)
          return assign(settings, member, value, json_as_string);
        else if constexpr (std::is_same_v<T, bool>)
          return assign(settings, member, value, json_as_bool);
        else if constexpr (std::is_same_v<T, std::uint32_t>)
          return assign(settings, member, value, read_u32);
        else
          return assign(settings, member, value, read_i64);
      },
      field.member);
}

Result<Settings> settings_from_value(const Json& value) {
  Settings settings = default_settings();
  if (value.is_object()) {
    std::bitset<kSettingsFieldCount> given;
    // The parsed object is a map: members come in ascending byte order of their keys.
    for (const auto& [key, member] : value.items()) {
      const auto index = settings_field_index(key);
      if (!index) continue;
      // "hotkey" and "toggleHotkey" both map to field 3, so an object with both fails as a
      // duplicate of "toggleHotkey".
      if (given[*index]) return duplicate_field(settings_fields()[*index].key);
      given[*index] = true;
      // The first value of the wrong type rejects the whole text; no partly filled record is
      // returned.
      VELMORA_TRY(assign_settings_field(settings, *index, member));
    }
    return settings;
  }
  if (value.is_array()) {
    // A shorter array leaves the later fields at their defaults: 3 elements set only microphone,
    // whisperModel and modelDir.
    const std::size_t read = std::min(value.size(), kSettingsFieldCount);
    for (std::size_t i = 0; i < read; ++i) VELMORA_TRY(assign_settings_field(settings, i, value[i]));
    // The first 27 elements are checked first, so a bad element is reported before the length. A
    // valid 28-element array gives "invalid length 28".
    if (value.size() > kSettingsFieldCount)
      return fail("invalid length {}, expected fewer elements in array", value.size());
    return settings;
  }
  return invalid_type(value, kStructName);
}

Result<Settings> settings_from_text(std::string_view text) {
  VELMORA_ASSIGN_OR_RETURN(auto read, read_settings_text(text));
  return std::move(read.settings);
}

// The compact form; the pretty form is the one that config.json is written in.
std::string settings_to_json(const Settings& settings) { return write_settings(settings, false); }
std::string settings_to_pretty_json(const Settings& settings) { return write_settings(settings, true); }

}  // namespace velmora
