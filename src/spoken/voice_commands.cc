/*
 * Rebuilds a dictated transcript word by word. Each whitespace-separated word is turned into a key
 * with its edge punctuation trimmed and its letters lower-cased. At each position the built-in
 * command table is tried first, then the snippet triggers, longest first, and otherwise the
 * original word is kept. A Builder holds the output and the flags that commands set, so each
 * command acts on the text built so far, in spoken order. Dynamic snippets have their placeholders
 * filled through the caller's resolver before they are inserted.
 */
#include "spoken/voice_commands.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace velmora {

namespace {

// A command matches when its first word_count entries equal that many consecutive keys. Only the
// field that belongs to its kind is read; the other trailing fields stay zero or false.
struct VoiceCommand {
  std::array<std::string_view, 3> words;
  std::size_t word_count;
  CommandKind kind;
  std::size_t newlines = 0;  // Newlines
  char punctuation = 0;      // Punctuation
  bool on = false;           // AllCaps
};

// Matching goes down this table; the first entry that matches wins.
constexpr VoiceCommand kCommands[] = {
    {{"all", "caps", "on"}, 3, CommandKind::AllCaps, 0, 0, true},
    {{"all", "caps", "off"}, 3, CommandKind::AllCaps, 0, 0, false},
    {{"new", "paragraph"}, 2, CommandKind::Newlines, 2},
    {{"new", "line"}, 2, CommandKind::Newlines, 1},
    {{"question", "mark"}, 2, CommandKind::Punctuation, 0, '?'},
    {{"exclamation", "point"}, 2, CommandKind::Punctuation, 0, '!'},
    {{"exclamation", "mark"}, 2, CommandKind::Punctuation, 0, '!'},
    {{"scratch", "that"}, 2, CommandKind::Scratch},
    {{"delete", "that"}, 2, CommandKind::Scratch},
    {{"cap", "that"}, 2, CommandKind::CapThat},
    {{"bullet", "list"}, 2, CommandKind::BulletList},
    {{"clipboard", "instead"}, 2, CommandKind::ClipboardInstead},
    {{"code", "mode"}, 2, CommandKind::CodeMode},
    {{"newline"}, 1, CommandKind::Newlines, 1},
    {{"period"}, 1, CommandKind::Punctuation, 0, '.'},
    {{"comma"}, 1, CommandKind::Punctuation, 0, ','},
};

// Used by punctuate, so that no full stop is added after a '!' or '?'.
bool is_terminator(char c) { return c == '.' || c == '!' || c == '?'; }

// Uses the ASCII-only lowering unless some byte is 0x80 or above, which is part of a multi-byte
// UTF-8 sequence; then it uses to_lower.
std::string lower_text(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower(text);
  return ascii_lower(text);
}

std::string upper_text(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return to_upper(text);
  return ascii_upper(text);
}

// Compares the length before and after trimming; empty text counts as not ending in whitespace.
bool ends_with_white_space(std::string_view text) {
  return !text.empty() && trim_end_white_space(text).size() != text.size();
}

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && trim_start_white_space(text).size() != text.size();
}

// The snippet's trigger as lower-cased words, compared against keys. snippet points into the
// caller's vector, which must outlive the triggers.
struct Trigger {
  std::vector<std::string> words;
  const SnippetRow* snippet;
};

// The output being rebuilt and the requests spoken along the way.
class Builder {
 public:
  // Keeps the word as dictated, punctuation included. A space is added unless the output is empty
  // or already ends in whitespace, for example after a newline.
  void plain_word(std::string_view word) {
    if (!m_out.empty() && !ends_with_white_space(m_out)) m_out.push_back(' ');
    m_out += m_all_caps ? upper_text(word) : std::string(word);
  }

  // Expansions are inserted as they are, even while all caps is on. A space is added only when
  // neither side supplies whitespace, and an empty expansion adds nothing at all.
  void insert(std::string_view expansion) {
    if (expansion.empty()) return;
    if (!m_out.empty() && !ends_with_white_space(m_out) && !starts_with_white_space(expansion))
      m_out.push_back(' ');
    m_out += expansion;
  }

  void run(const VoiceCommand& command) {
    switch (command.kind) {
      case CommandKind::Newlines:
        // Drops the blanks before the line feed, so "hello new line" gives "hello\n". While
        // bullets are on, each new line starts a fresh "- " item.
        trim_blanks();
        m_out.append(command.newlines, '\n');
        if (m_bullets) m_out += "- ";
        break;
      case CommandKind::Punctuation:
        punctuate(command.punctuation);
        break;
      case CommandKind::Scratch: {
        // Cuts everything after the last sentence terminator in the built text, expansions
        // included. "One. Two three" becomes "One.", and with no terminator the whole output is
        // cleared.
        const auto last = m_out.find_last_of(".!?");
        m_out.resize(last == std::string::npos ? 0 : last + 1);
        trim_blanks();
        break;
      }
      case CommandKind::CapThat:
        cap_last_word();
        break;
      // Affects only later plain words; text already built keeps its case.
      case CommandKind::AllCaps:
        m_all_caps = command.on;
        break;
      // Starts the list on a line of its own. No command in the table clears m_bullets, so every
      // later newline command adds an item.
      case CommandKind::BulletList:
        trim_blanks();
        if (!m_out.empty() && m_out.back() != '\n') m_out.push_back('\n');
        m_out += "- ";
        m_bullets = true;
        break;
      case CommandKind::ClipboardInstead:
        m_clipboard_instead = true;
        break;
      case CommandKind::CodeMode:
        m_code_mode = true;
        break;
    }
  }

  // Moves the output out, so the Builder can't be used afterwards. Trimming also removes line
  // feeds, and a trailing bullet "a\n- " ends as "a\n-".
  CommandOutcome finish() && {
    m_out.resize(trim_end_white_space(m_out).size());
    return {std::move(m_out), m_clipboard_instead, m_code_mode};
  }

 private:
  // Only spaces and tabs: line feeds from earlier commands stay.
  void trim_blanks() {
    while (!m_out.empty() && (m_out.back() == ' ' || m_out.back() == '\t')) m_out.pop_back();
  }

  // Trims blanks first, so "word period" gives "word.". A mark equal to the last character is not
  // doubled, and a period after '!' or '?' is dropped, so "wow exclamation point period" gives
  // "wow!".
  void punctuate(char c) {
    trim_blanks();
    if (m_out.empty()) {
      m_out.push_back(c);
    } else if (m_out.back() == c || (c == '.' && is_terminator(m_out.back()))) {
      // a repeated mark, or a full stop after a sentence already ended
    } else {
      m_out.push_back(c);
    }
  }

  // Upper-cases the first letter of the last unbroken run of letters.
  void cap_last_word() {
    // Works on code points, then re-encodes the prefix and the first letter to get their byte
    // offset and length. Trailing non-letters are skipped, so "hello world." becomes "hello
    // World."; text with no letters is left unchanged.
    const auto chars = decode_utf8(m_out);
    std::size_t end = chars.size();
    while (end > 0 && !is_alphabetic(chars[end - 1])) --end;
    if (end == 0) return;
    std::size_t start = end - 1;
    while (start > 0 && is_alphabetic(chars[start - 1])) --start;
    const auto offset = encode_utf8(std::u32string_view(chars).substr(0, start)).size();
    const auto first_length = encode_utf8(std::u32string_view(chars).substr(start, 1)).size();
    m_out.replace(offset, first_length, encode_utf8(to_upper(chars[start])));
  }

  std::string m_out;
  bool m_all_caps = false;
  bool m_bullets = false;
  bool m_clipboard_instead = false;
  bool m_code_mode = false;
};

// Returns false when the run would pass the end of keys, so a match never reaches beyond the last
// word.
template <typename Words>
bool keys_match(const std::vector<std::string>& keys, std::size_t at, const Words& words, std::size_t count) {
  if (at + count > keys.size()) return false;
  for (std::size_t k = 0; k < count; ++k)
    if (keys[at + k] != words[k]) return false;
  return true;
}

std::vector<Trigger> build_triggers(const std::vector<SnippetRow>& snippets) {
  std::vector<Trigger> triggers;
  triggers.reserve(snippets.size());
  for (const auto& snippet : snippets) {
    Trigger trigger{{}, &snippet};
    for (const auto piece : split_white_space(snippet.trigger)) trigger.words.push_back(lower_text(piece));
    // A trigger with no words would match everywhere with zero length and advance i by zero, so
    // the loop would never end.
    if (!trigger.words.empty()) triggers.push_back(std::move(trigger));
  }
  // Longer triggers first; equal lengths keep the store's order.
  std::stable_sort(triggers.begin(), triggers.end(),
                   [](const Trigger& a, const Trigger& b) { return a.words.size() > b.words.size(); });
  return triggers;
}

}  // namespace

// For example, "Period," gives "period", so a command still matches when the transcriber attached
// punctuation to it.
std::string command_key(std::string_view word) {
  std::size_t start = 0;
  std::size_t end = word.size();
  while (start < end && is_ascii_punctuation(static_cast<unsigned char>(word[start]))) ++start;
  while (end > start && is_ascii_punctuation(static_cast<unsigned char>(word[end - 1]))) --end;
  return lower_text(word.substr(start, end - start));
}

// The name between "{{" and "}}" is trimmed before it is passed to the resolver. When there is no
// resolver or no value, the placeholder stays exactly as written. An unclosed "{{" and all that
// follows are copied unchanged. For example, "Hi {{ name }}!" with name resolved to "Ann" gives
// "Hi Ann!".
std::string resolve_placeholders(std::string_view expansion, const PlaceholderResolver& resolver) {
  std::string out;
  out.reserve(expansion.size());
  std::string_view rest = expansion;
  while (true) {
    const auto open = rest.find("{{");
    if (open == std::string_view::npos) break;
    out += rest.substr(0, open);
    const auto close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) {
      rest.remove_prefix(open);
      break;
    }
    const auto name = rest.substr(open + 2, close - open - 2);
    const auto value = resolver ? resolver(trim_white_space(name)) : std::nullopt;
    if (value) {
      out += *value;
    } else {
      out += "{{";
      out += name;
      out += "}}";
    }
    // Scanning resumes after "}}", so a substituted value is never searched for placeholders.
    rest.remove_prefix(close + 2);
  }
  out += rest;
  return out;
}

CommandOutcome apply_voice_commands(std::string_view text, const std::vector<SnippetRow>& snippets,
                                    const PlaceholderResolver& resolver) {
  const auto words = split_white_space(text);
  std::vector<std::string> keys;
  keys.reserve(words.size());
  // Keys are used only for matching; plain output keeps the original word.
  for (const auto word : words) keys.push_back(command_key(word));
  const auto triggers = build_triggers(snippets);

  Builder out;
  std::size_t i = 0;
  while (i < words.size()) {
    // Commands win over snippets, so a snippet whose trigger is "period" never fires.
    const auto command = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const VoiceCommand& c) {
      return keys_match(keys, i, c.words, c.word_count);
    });
    if (command != std::end(kCommands)) {
      out.run(*command);
      i += command->word_count;
      continue;
    }
    const auto trigger = std::find_if(triggers.begin(), triggers.end(), [&](const Trigger& t) {
      return keys_match(keys, i, t.words, t.words.size());
    });
    if (trigger != triggers.end()) {
      const auto& snippet = *trigger->snippet;
      // Static expansions skip the resolver and keep any braces.
      out.insert(snippet.is_dynamic ? resolve_placeholders(snippet.expansion, resolver) : snippet.expansion);
      i += trigger->words.size();
      continue;
    }
    out.plain_word(words[i]);
    ++i;
  }
  return std::move(out).finish();
}

}  // namespace velmora
