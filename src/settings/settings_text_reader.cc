// The strict reader of config.json text. A general JSON parser would keep one of
// two duplicate keys, skip a byte-order mark and word its own messages, so the
// record is read straight from the text: every refusal names the first fault in
// text order and where reading stopped. Values of unknown keys are skipped
// without recursion, so nesting depth costs heap, never stack.
#include <bitset>

#include "base/json_text.h"
#include "settings/settings_json.h"

namespace velmora {
namespace {

class TextReader {
 public:
  explicit TextReader(std::string_view text) : m_reader(text) {}

  Result<SettingsText> read_document() {
    SettingsText out;
    out.settings = default_settings();
    const auto c = m_reader.peek_after_whitespace();
    if (!c) return m_reader.refuse_at_peek("EOF while parsing a value");
    if (*c == '{') {
      m_reader.advance();
      out.is_object = true;
      VELMORA_TRY(read_object(out));
    } else if (*c == '[') {
      m_reader.advance();
      VELMORA_TRY(read_array(out.settings));
    } else {
      VELMORA_ASSIGN_OR_RETURN(auto value, m_reader.read_scalar());
      return m_reader.refuse_here(invalid_type(value, "struct Settings").message);
    }
    VELMORA_TRY(m_reader.read_end());
    return out;
  }

 private:
  Result<void> read_object(SettingsText& out) {
    std::bitset<kSettingsFieldCount> given;
    bool first = true;
    std::string key;
    for (;;) {
      VELMORA_ASSIGN_OR_RETURN(const bool more, m_reader.next_key(first, key));
      if (!more) return success();
      const auto index = settings_field_index(key);
      out.object_keys.push_back(key);
      if (index && given[*index])
        return m_reader.refuse_here(duplicate_field(settings_fields()[*index].key).message,
                                    JsonTextFault::Kind::repeated_key);
      VELMORA_TRY(m_reader.read_colon());
      if (!index) {
        VELMORA_TRY(m_reader.skip_value());
        continue;
      }
      given[*index] = true;
      VELMORA_TRY(read_field(out.settings, *index));
    }
  }

  Result<void> read_array(Settings& settings) {
    bool first = true;
    for (std::size_t index = 0; index < kSettingsFieldCount; ++index) {
      VELMORA_ASSIGN_OR_RETURN(const bool more, m_reader.next_element(first));
      if (!more) return success();
      VELMORA_TRY(read_field(settings, index));
    }
    // Every field was given: only the closing bracket may follow.
    const auto c = m_reader.peek_after_whitespace();
    if (!c) return m_reader.refuse_at_peek("EOF while parsing a list");
    if (*c == ']') {
      m_reader.advance();
      return success();
    }
    if (*c == ',') {
      m_reader.advance();
      if (m_reader.peek_after_whitespace() == ']') return m_reader.refuse_at_peek("trailing comma");
    }
    return m_reader.refuse_at_peek("trailing characters");
  }

  Result<void> read_field(Settings& settings, std::size_t index) {
    VELMORA_ASSIGN_OR_RETURN(auto value, m_reader.read_scalar());
    auto assigned = assign_settings_field(settings, index, value);
    if (!assigned) return m_reader.refuse_here(assigned.error());
    return success();
  }

  JsonTextReader m_reader;
};

}  // namespace

Result<SettingsText> read_settings_text(std::string_view text) { return TextReader(text).read_document(); }

}  // namespace velmora
