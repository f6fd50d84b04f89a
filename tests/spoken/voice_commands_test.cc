/*
 * Checks the pass that turns a dictated transcript into text. It covers spoken punctuation,
 * "scratch that" and "cap that", all caps, bullets and code mode. It also covers snippet triggers
 * replaced by their expansions, and the filling of {{name}} placeholders in dynamic snippets
 * through a resolver callback. Locale-sensitive cases run under each process locale. A few plain
 * tests check when the resolver is called and that no mode lasts past one call.
 */
#include "spoken/voice_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "cleanup/process_locale.h"

namespace velmora {

// Lets gtest print a CommandOutcome readably when an EXPECT_EQ fails; it sits in the velmora
// namespace so argument-dependent lookup finds it.
void PrintTo(const CommandOutcome& outcome, std::ostream* os) {
  *os << ::testing::PrintToString(outcome.text) << (outcome.clipboard_instead ? " clipboard_instead" : "")
      << (outcome.code_mode ? " code_mode" : "");
}

namespace {

// Snippets are static unless asked otherwise, and a static expansion is never sent to the
// resolver.
SnippetRow snippet(std::string trigger, std::string expansion, bool is_dynamic = false) {
  SnippetRow row;
  row.trigger = std::move(trigger);
  row.expansion = std::move(expansion);
  row.is_dynamic = is_dynamic;
  return row;
}

// A resolver that knows a fixed set of names and records what it was asked.
struct FakeResolver {
  // The transparent std::less<> lets find() take the string_view name without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> asked;
  // The returned callback captures this, so the FakeResolver must outlive every use of it.
  PlaceholderResolver resolver() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct Case {
  std::string_view in;
  std::string_view text;
  bool clipboard_instead = false;
  bool code_mode = false;
};

class VoiceCommands : public testing::ProcessLocaleTest {};

// Commands are matched on normalised words: "New line." works while "periodic" and "new-line" do
// not. "scratch that" drops back to the last sentence end, so "Done. scratch that" keeps "Done."
// and "no mark here scratch that" leaves nothing. "cap that" uppercases the previous word's first
// letter, so "ßtop" becomes "SStop". Runs of whitespace collapse to one space.
TEST_P(VoiceCommands, CommandsWithoutSnippets) {
  const Case cases[] = {
      {"Hello comma world period new paragraph thanks", "Hello, world.\n\nthanks"},
      {"I will call Monday scratch that I will call Tuesday", "I will call Tuesday"},
      {"See you soon. I will call Monday scratch that I will call Tuesday.",
       "See you soon. I will call Tuesday."},
      {"Call me. Scratch that. Bye.", "Call me. Bye."},
      {"meet john cap that at noon", "meet John at noon"},
      {"this is all caps on very important all caps off ok", "this is VERY IMPORTANT ok"},
      {"shopping bullet list milk new line eggs", "shopping\n- milk\n- eggs"},
      {"really question mark exclamation point", "really?!"},
      {"done period period", "done."},
      {"send this clipboard instead", "send this", true},
      {"", ""},
      {" \n\t\u3000", ""},
      {"New line. second", "\nsecond"},
      {"periodic table", "periodic table"},
      {"a new-line b", "a new-line b"},
      {"one newline two", "one\ntwo"},
      {"one new line two", "one\ntwo"},
      {"wait ... go", "wait ... go"},
      {"period first", ". first"},
      {"comma first", ", first"},
      {"what question mark period", "what?"},
      {"stop period comma go", "stop., go"},
      {"hi exclamation mark question mark", "hi!?"},
      {"no mark here scratch that", ""},
      {"Done. scratch that", "Done."},
      {"Done. delete that", "Done."},
      {"12 34 cap that", "12 34"},
      {"I don't cap that", "I don'T"},
      {"room 12 cap that", "Room 12"},
      {"stra\u00DFe cap that", "Stra\u00DFe"},
      {"\u00DFtop cap that", "SStop"},
      {"bullet list one", "- one"},
      {"items bullet list", "items\n-"},
      {"bullet list a new paragraph b", "- a\n\n- b"},
      {"text new paragraph", "text"},
      {"new paragraph text", "\n\ntext"},
      {"all caps on hello, world", "HELLO, WORLD"},
      {"all caps on stra\u00DFe comma ok", "STRASSE, OK"},
      {"all caps on in it", "IN IT"},
      {"code mode get user name code mode clipboard instead", "get user name", true, true},
      {"line one\n\nline   two", "line one line two"},
      {"Period.", "."},
      {"(New line", ""},
  };
  for (const auto& c : cases) {
    const auto outcome = apply_voice_commands(c.in, {}, {});
    // No snippets and an empty resolver, so only built-in commands act.
    EXPECT_EQ(outcome, (CommandOutcome{std::string(c.text), c.clipboard_instead, c.code_mode})) << c.in;
  }
}

// Commands win over snippets ("new line item" gives a newline), and the longest trigger wins ("my
// address" over "my"). For a repeated trigger the first row wins. A blank trigger never matches,
// nor does one ending in punctuation. Expansions ignore all caps. An empty expansion takes its
// separating space with it: "a nothing b" gives "a b".
TEST_P(VoiceCommands, SnippetExpansion) {
  FakeResolver fake;
  fake.values = {{"date", "2026-03-05"}, {"day", "Thursday"}, {"empty", ""}};
  const std::vector<SnippetRow> snippets = {
      snippet("insert email signature", "Best,\n[your name]"),
      snippet("insert date", "{{date}}", true),
      snippet("say hi", "Hi {{ name }}, it is {{day}}", true),
      snippet("my", "MINE"),
      snippet("my address", "1 Main St"),
      snippet("brb", "be right back"),
      snippet("brb", "second brb"),
      snippet("nothing", "{{empty}}", true),
      snippet("para", "\nnext"),
      snippet("open", "{{date", true),
      snippet("static", "{{date}}"),
      snippet("new line item", "never"),
      snippet("new thing", "fresh"),
      snippet("  ", "no words"),
      snippet("hi.", "never either"),
      snippet("caps", "keep Case"),
      snippet("\u00C7ay", "tea"),
  };
  const Case cases[] = {
      {"thanks insert email signature", "thanks Best,\n[your name]"},
      {"due insert date", "due 2026-03-05"},
      {"say hi", "Hi {{ name }}, it is Thursday"},
      {"at my address now", "at 1 Main St now"},
      {"my car", "MINE car"},
      {"brb", "be right back"},
      {"Insert Date.", "2026-03-05"},
      {"a nothing b", "a b"},
      {"nothing", ""},
      {"text para", "text\nnext"},
      {"see open", "see {{date"},
      {"static", "{{date}}"},
      {"new line item", "\nitem"},
      {"a new thing", "a fresh"},
      {"hi. hi.", "hi. hi."},
      {"all caps on caps word", "keep Case WORD"},
      {"my", "MINE"},
      {"\u00C7AY", "tea"},
      {"insert", "insert"},
      {"bullet list brb new line my", "- be right back\n- MINE"},
  };
  for (const auto& c : cases) {
    const auto outcome = apply_voice_commands(c.in, snippets, fake.resolver());
    EXPECT_EQ(outcome, (CommandOutcome{std::string(c.text), c.clipboard_instead, c.code_mode})) << c.in;
  }
}

// A key is lowercased and loses leading and trailing ASCII punctuation, but inner dots stay
// ("e.g.") and guillemets are kept. All punctuation gives an empty key.
TEST_P(VoiceCommands, CommandKey) {
  const struct {
    std::string_view word, key;
  } cases[] = {
      {"Period.", "period"},
      {"(New", "new"},
      {"e.g.", "e.g"},
      {"...", ""},
      {"\u00C9T\u00C9!", "\u00E9t\u00E9"},
      {"IN", "in"},
      {"\u00ABnew\u00BB", "\u00ABnew\u00BB"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_key(c.word), c.key) << c.word;
}

// A name runs from the first "{{" to the next "}}" and is trimmed of spaces, including a no-break
// space and tabs. So "{{a{{b}}" asks for "a{{b". Unknown, empty or unclosed placeholders and stray
// "}}" stay as written.
TEST_P(VoiceCommands, ResolvePlaceholders) {
  FakeResolver fake;
  fake.values = {{"date", "2026-03-05"}, {"a{{b", "nested"}};
  const struct {
    std::string_view expansion, out;
  } cases[] = {
      {"{{date}}", "2026-03-05"},
      {"on {{ date }}!", "on 2026-03-05!"},
      {"{{Date}}", "{{Date}}"},
      {"{{\u00A0date\t}}", "2026-03-05"},
      {"{{unknown}} and {{date}}", "{{unknown}} and 2026-03-05"},
      {"{{a{{b}}", "nested"},
      {"tail {{date", "tail {{date"},
      {"{{}}", "{{}}"},
      {"}} {{date}}}}", "}} 2026-03-05}}"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_placeholders(c.expansion, fake.resolver()), c.out) << c.expansion;
}

VELMORA_IN_BOTH_LOCALES(VoiceCommands);

TEST(VoiceCommandsResolver, OnlyDynamicSnippetsAskAndNamesComeTrimmed) {
  FakeResolver fake;
  const std::vector<SnippetRow> snippets = {snippet("one", "{{ x }}"), snippet("two", "{{ y }}", true)};
  EXPECT_EQ(apply_voice_commands("one two", snippets, fake.resolver()).text, "{{ x }} {{ y }}");
  // Only the dynamic snippet reached the resolver, and its name arrived trimmed as "y".
  EXPECT_EQ(fake.asked, std::vector<std::string>{"y"});
}

TEST(VoiceCommandsResolver, NothingSurvivesACall) {
  // All caps and bullet mode end with the dictation that turned them on.
  EXPECT_EQ(apply_voice_commands("all caps on bullet list loud", {}, {}).text, "- LOUD");
  // The second call starts with all caps and bullet mode off, so nothing from the first call leaks
  // into it.
  EXPECT_EQ(apply_voice_commands("quiet new line next", {}, {}),
            (CommandOutcome{"quiet\nnext", false, false}));
}

}  // namespace
}  // namespace velmora
