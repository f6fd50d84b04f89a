/*
 * Pins the settings JSON format in both directions. The writers are checked against one exact
 * pretty text, from which the compact form is derived, and a record with every field changed must
 * read back equal. A table of inputs runs through two readers. settings_from_text parses text
 * itself and reports errors with line and column. settings_from_value reads an already parsed Json
 * and gives the same errors without a position, or none when Json::parse already refuses the text.
 * Key lookup by name, including one alias, is checked for exact matching.
 */
#include "settings/settings_json.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

// 27 keys in fixed order: two-space indent, `": "` between key and value, and no trailing newline.
// The index of each key here is its field index (microphone 0, vadSilenceMs 11, refreshToken 26).
constexpr std::string_view kDefaultsPretty = R"({
  "microphone": "default",
  "whisperModel": "cloud-indic-v1",
  "modelDir": "",
  "toggleHotkey": "CmdOrCtrl+Shift+Space",
  "pushToTalkHotkey": "CapsLock",
  "language": "en",
  "initialPrompt": "",
  "saveTranscriptions": true,
  "keepAudioClips": false,
  "fixupHotkey": "CmdOrCtrl+Shift+Semicolon",
  "streamingCaptions": false,
  "vadSilenceMs": 0,
  "loginStartup": false,
  "startHiddenOnLogin": true,
  "prewarmMicrophone": true,
  "formAwareDictation": true,
  "cloudLanguage": "unknown",
  "cloudMode": "transcribe",
  "googleSub": "",
  "googleEmail": "",
  "googleGivenName": "",
  "googleFamilyName": "",
  "googleName": "",
  "googlePicture": "",
  "idToken": "",
  "idTokenExpiresAt": 0,
  "refreshToken": ""
})";

TEST(SettingsWriters, PrettyDefaultsAreExact) {
  EXPECT_EQ(settings_to_pretty_json(default_settings()), kDefaultsPretty);
}

// Builds the compact text from the pretty one. Each line loses its indent and the space after the
// first `": `, and the lines are joined without newlines; for example `  "microphone": "default",`
// becomes `"microphone":"default",`.
TEST(SettingsWriters, CompactIsThePrettyTextWithoutLayout) {
  std::string expected;
  for (std::string_view rest = kDefaultsPretty; !rest.empty();) {
    const auto line_end = rest.find('\n');
    auto line = rest.substr(0, line_end);
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (const auto colon = line.find("\": "); colon != std::string_view::npos) {
      // colon + 2 keeps the closing quote and the colon; removing colon + 3 also drops the space
      // after it.
      expected.append(line.substr(0, colon + 2));
      line.remove_prefix(colon + 3);
    }
    expected.append(line);
    // The last line has no newline, so find gives npos and the loop ends on an empty rest.
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
  }
  const auto compact = settings_to_json(default_settings());
  EXPECT_EQ(compact, expected);
  EXPECT_TRUE(compact.starts_with(R"({"microphone":"default",)"));
}

TEST(SettingsWriters, EscapesOnlyWhatJsonNeeds) {
  Settings s = default_settings();
  s.initial_prompt = "\x01\xC3\xA9 \"q\" \\ / \x7F \b\t\n\f\r \x1F";
  s.vad_silence_ms = 4294967295u;
  // Written as -9223372036854775807 - 1 because the literal 9223372036854775808 does not fit in a
  // signed 64-bit integer.
  s.account.id_token_expires_at = -9223372036854775807 - 1;
  const auto text = settings_to_json(s);
  EXPECT_NE(text.find(R"("initialPrompt":"\u0001)"
                      "\xC3\xA9"
                      R"( \"q\" \\ / )"
                      "\x7F"
                      R"( \b\t\n\f\r \u001f")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("vadSilenceMs":4294967295,)"), std::string::npos);
  EXPECT_NE(text.find(R"("idTokenExpiresAt":-9223372036854775808,)"), std::string::npos);
}

// Each field descriptor is visited with the member it names. Strings get the key plus a quote, a
// three-byte UTF-8 character, a tab and a backslash, which makes every value distinct and needing
// escapes. Flags are flipped from the defaults, u32 takes its maximum, and the remaining type
// takes the i64 minimum.
Settings every_key_changed() {
  const Settings defaults = default_settings();
  Settings s;
  for (const auto& field : settings_fields()) {
    std::visit(
        [&](auto member) {
          auto& value = field_value(s, member);
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>)
            value = std::string(field.key) + " \"\xE2\x82\xAC\"\t\\";
          else if constexpr (std::is_same_v<T, bool>)
            value = !field_value(defaults, member);
          else if constexpr (std::is_same_v<T, std::uint32_t>)
            value = 4294967295u;
          else
            value = -9223372036854775807 - 1;
        },
        field.member);
  }
  return s;
}

TEST(SettingsWriters, WhatIsWrittenReadsBackEqual) {
  const Settings s = every_key_changed();
  // Round trip through the text reader and, at 828, through Json::parse and the value reader.
  const auto from_text = settings_from_text(settings_to_pretty_json(s));
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, s);
  const auto from_value = settings_from_value(Json::parse(settings_to_json(s)));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, s);
}

// "hotkey" is an accepted alias for toggleHotkey at index 3. Any change in letter case, spacing or
// length finds nothing.
TEST(SettingsFieldIndex, MatchesExactly) {
  const struct {
    std::string_view key;
    std::optional<std::size_t> index;
  } cases[] = {
      {"microphone", 0},
      {"toggleHotkey", 3},
      {"hotkey", 3},
      {"vadSilenceMs", 11},
      {"refreshToken", 26},
      {"Microphone", {}},
      {" microphone", {}},
      {"microphone ", {}},
      {"micro", {}},
      {"Hotkey", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_field_index(c.key), c.index) << c.key;
}

// A positional array of `count` values of the right kinds.
std::string positional(std::size_t count) {
  // A field's kind is taken from i modulo the field count, so a count above 27 wraps around. Text
  // gets "v<i>", a flag gets false and any other kind gets the number i; element 26, refreshToken,
  // becomes "v26".
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    switch (settings_fields()[i % kSettingsFieldCount].kind) {
      case SettingsFieldKind::Text:
        text += "\"v" + std::to_string(i) + "\"";
        break;
      case SettingsFieldKind::Flag:
        text += "false";
        break;
      default:
        text += std::to_string(i);
        break;
    }
  }
  return text + "]";
}

std::string nested(std::size_t depth, bool closed) {
  std::string value;
  // Even levels open '[' and odd levels open `{"k":`, so depth 3 closed gives `[{"k":[0]}]`. The
  // unclosed form stops before the 0.
  for (std::size_t i = 0; i < depth; ++i) value += i % 2 ? R"({"k":)" : "[";
  if (!closed) return value;
  value += "0";
  for (std::size_t i = depth; i-- > 0;) value += i % 2 ? "}" : "]";
  return value;
}

// Marks cases where Json::parse, with exceptions off, gives a discarded value, so the value reader
// is never reached.
constexpr std::string_view kNotJson = "<not json>";

struct ReaderCase {
  std::string name;
  std::string text;
  std::string text_error;   // empty: accepted
  std::string value_error;  // empty: accepted; kNotJson: the page's parser already refuses the text
  std::function<void(Settings&)> expect = [](Settings&) {};
};

std::vector<ReaderCase> reader_cases() {
  // 100000 levels are skipped without error. The unclosed form, one level deeper, must fail at end
  // of input, with a column equal to the text's length.
  const std::string deep = nested(100000, true);
  const std::string p28 = positional(28);
  const std::string unclosed = R"({"deep":)" + nested(100001, false);
  // rfind finds the last comma at a zero-based index. +2 gives the one-based column just after it,
  // where the 28th element starts.
  const std::string p28_column = std::to_string(p28.rfind(',') + 2);
  return {
      {"empty object", "{}", "", ""},
      {"empty array", " [ ] ", "", ""},
      {"older key", R"({"hotkey":"Alt+X"})", "", "", [](Settings& s) { s.toggle_hotkey = "Alt+X"; }},
      {"alias then name", R"({"hotkey":"A","toggleHotkey":"B"})",
       "duplicate field `toggleHotkey` at line 1 column 28", "duplicate field `toggleHotkey`"},
      {"name then alias", R"({"toggleHotkey":"B","hotkey":"A"})",
       "duplicate field `toggleHotkey` at line 1 column 28", "duplicate field `toggleHotkey`"},
      {"repeated key", R"({"language":"de","language":"fr"})",
       "duplicate field `language` at line 1 column 27", "", [](Settings& s) { s.language = "fr"; }},
      {"repeated key on line 3", "{\n  \"language\": \"de\",\n  \"language\": \"fr\"\n}",
       "duplicate field `language` at line 3 column 12", "", [](Settings& s) { s.language = "fr"; }},
      {"repeated ignored key", R"({"x":1,"x":2})", "", ""},
      {"text null", R"({"language":null})", "invalid type: null, expected a string at line 1 column 16",
       "invalid type: null, expected a string"},
      {"text number", R"({"microphone":5})",
       "invalid type: integer `5`, expected a string at line 1 column 15",
       "invalid type: integer `5`, expected a string"},
      {"text flag", R"({"microphone":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 18",
       "invalid type: boolean `true`, expected a string"},
      {"text list", R"({"microphone":["a"]})",
       "invalid type: sequence, expected a string at line 1 column 14",
       "invalid type: sequence, expected a string"},
      {"flag string", R"({"saveTranscriptions":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 28",
       "invalid type: string \"true\", expected a boolean"},
      {"flag one", R"({"saveTranscriptions":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 23",
       "invalid type: integer `1`, expected a boolean"},
      {"u32 negative", R"({"vadSilenceMs":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 18",
       "invalid value: integer `-1`, expected u32"},
      {"u32 too large", R"({"vadSilenceMs":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 bounds", R"({"vadSilenceMs":4294967295})", "", "",
       [](Settings& s) { s.vad_silence_ms = 4294967295u; }},
      {"u32 zero", R"({"vadSilenceMs":0,"language":"de"})", "", "", [](Settings& s) { s.language = "de"; }},
      {"u32 fraction", R"({"vadSilenceMs":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 19",
       "invalid type: floating point `1.5`, expected u32"},
      {"u32 whole fraction", R"({"vadSilenceMs":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 19",
       "invalid type: floating point `1.0`, expected u32"},
      {"u32 exponent", R"({"vadSilenceMs":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 19",
       "invalid type: floating point `1000.0`, expected u32"},
      {"u32 digits in a string", R"({"vadSilenceMs":"5"})",
       "invalid type: string \"5\", expected u32 at line 1 column 19",
       "invalid type: string \"5\", expected u32"},
      {"i64 too large", R"({"idTokenExpiresAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 beyond 64 bits", R"({"idTokenExpiresAt":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 40",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {"i64 bounds", R"({"idTokenExpiresAt":-9223372036854775808,"vadSilenceMs":7})", "", "",
       [](Settings& s) {
         s.account.id_token_expires_at = -9223372036854775807 - 1;
         s.vad_silence_ms = 7;
       }},
      {"i64 max", R"({"idTokenExpiresAt":9223372036854775807})", "", "",
       [](Settings& s) { s.account.id_token_expires_at = 9223372036854775807; }},
      {"other letter case ignored", R"({"Microphone":"usb"})", "", ""},
      {"escapes decoded, nothing trimmed", R"({"lang\u0075age":" d\u00e9\n","modelDir":""})", "", "",
       [](Settings& s) { s.language = " d\xC3\xA9\n"; }},
      {"unknown nested value skipped",
       R"({"x":{"a":[1,-2.5e-3,{"b":[[[]],{}]}],"c":null,"d":"\"}"},"language":"de"})", "", "",
       [](Settings& s) { s.language = "de"; }},
      {"deep nesting skipped", R"({"deep":)" + deep + R"(,"language":"de"})", "", "",
       [](Settings& s) { s.language = "de"; }},
      {"deep nesting unclosed", unclosed,
       "EOF while parsing a list at line 1 column " + std::to_string(unclosed.size()), std::string(kNotJson)},
      {"skipped value must be well-formed", R"({"x":[1,2}})", "expected `,` or `]` at line 1 column 10",
       std::string(kNotJson)},
      {"first fault in text order", R"({"vadSilenceMs":"x","language":5})",
       "invalid type: string \"x\", expected u32 at line 1 column 19",
       "invalid type: integer `5`, expected a string"},
      {"five elements", R"(["mic","model","dir","toggle","ptt"])", "", "",
       [](Settings& s) {
         s.microphone = "mic";
         s.whisper_model = "model";
         s.model_dir = "dir";
         s.toggle_hotkey = "toggle";
         s.push_to_talk_hotkey = "ptt";
       }},
      {"27 elements", positional(27), "", "",
       [](Settings& s) {
         // The expected record is the value reader's own result for the same 27 values, with
         // refreshToken set to "v26". This ties the text reader's positional result to the value
         // reader's.
         s = *settings_from_value(Json::parse(positional(27)));
         s.account.refresh_token = "v26";
       }},
      {"28 elements", p28, "trailing characters at line 1 column " + p28_column,
       "invalid length 28, expected fewer elements in array"},
      {"element of the wrong kind", R"(["mic",5])",
       "invalid type: integer `5`, expected a string at line 1 column 8",
       "invalid type: integer `5`, expected a string"},
      {"trailing comma in object", R"({"language":"de",})", "trailing comma at line 1 column 18",
       std::string(kNotJson)},
      {"trailing comma in array", R"(["mic",])", "trailing comma at line 1 column 8", std::string(kNotJson)},
      {"trailing characters", R"({"language":"de"} x)", "trailing characters at line 1 column 19",
       std::string(kNotJson)},
      {"two values", "{} {}", "trailing characters at line 1 column 4", std::string(kNotJson)},
      {"empty text", "", "EOF while parsing a value at line 1 column 0", std::string(kNotJson)},
      {"not json", "hello", "expected value at line 1 column 1", std::string(kNotJson)},
      {"cut short", R"({"language":"de")", "EOF while parsing an object at line 1 column 16",
       std::string(kNotJson)},
      {"cut inside a string", R"({"language":"de)", "EOF while parsing a string at line 1 column 15",
       std::string(kNotJson)},
      {"missing colon", R"({"language" "de"})", "expected `:` at line 1 column 13", std::string(kNotJson)},
      {"unquoted key", R"({language:"de"})", "key must be a string at line 1 column 2",
       std::string(kNotJson)},
      {"missing comma", R"({"language":"de" "x":1})", "expected `,` or `}` at line 1 column 18",
       std::string(kNotJson)},
      {"leading zero", R"({"vadSilenceMs":01})", "invalid number at line 1 column 18", std::string(kNotJson)},
      {"bad literal", R"({"keepAudioClips":tru})", "expected ident at line 1 column 22",
       std::string(kNotJson)},
      {"control character", "{\"language\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15",
       std::string(kNotJson)},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", ""},
      {"top-level string", R"("text")",
       "invalid type: string \"text\", expected struct Settings at line 1 column 6",
       "invalid type: string \"text\", expected struct Settings"},
      {"top-level null", "null", "invalid type: null, expected struct Settings at line 1 column 4",
       "invalid type: null, expected struct Settings"},
      {"top-level number", " 12 ", "invalid type: integer `12`, expected struct Settings at line 1 column 3",
       "invalid type: integer `12`, expected struct Settings"},
  };
}

// A repeated key fails in the text reader but not in the value reader, whose object keeps the last
// value ("fr"). A byte-order mark fails in the text reader yet is accepted by Json::parse.
TEST(SettingsReaders, CasesThroughBothReaders) {
  for (const auto& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    Settings expected = default_settings();
    c.expect(expected);

    const auto from_text = settings_from_text(c.text);
    if (c.text_error.empty()) {
      ASSERT_TRUE(from_text) << from_text.error();
      EXPECT_EQ(*from_text, expected);
    } else {
      ASSERT_FALSE(from_text);
      EXPECT_EQ(from_text.error(), c.text_error);
    }

    // No callback and exceptions off: malformed text gives a discarded value instead of throwing.
    const Json parsed = Json::parse(c.text, nullptr, false);
    if (c.value_error == kNotJson) {
      EXPECT_TRUE(parsed.is_discarded());
      // The text reader's result has already been checked; the value reader has nothing to read.
      continue;
    }
    ASSERT_FALSE(parsed.is_discarded());
    const auto from_value = settings_from_value(parsed);
    if (c.value_error.empty()) {
      ASSERT_TRUE(from_value) << from_value.error();
      EXPECT_EQ(*from_value, expected);
    } else {
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error(), c.value_error);
    }
  }
}

// A Json object holds its keys in ascending order, so the value reader meets "language" before
// "vadSilenceMs" and reports the integer error. The text reader, in the "first fault in text
// order" case, reports the string error first.
TEST(SettingsReaders, PageReaderMeetsKeysInAscendingOrder) {
  // In text order "vadSilenceMs" comes first; the parsed object holds "language" first.
  Json value = Json::object();
  value["vadSilenceMs"] = "x";
  value["language"] = 5;
  const auto read = settings_from_value(value);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace velmora
