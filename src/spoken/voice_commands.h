// Spoken editing commands and snippet expansion: the text step that rebuilds a
// transcript word by word. Pure; any thread may call it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/snippet_row.h"

namespace velmora {

struct CommandOutcome {
  std::string text;                // trailing whitespace removed
  bool clipboard_instead = false;  // copy the text instead of pasting it
  bool code_mode = false;          // lets the Code post-processing mode act

  bool operator==(const CommandOutcome&) const = default;
};

enum class CommandKind {
  Newlines,
  Punctuation,
  Scratch,
  CapThat,
  AllCaps,
  BulletList,
  ClipboardInstead,
  CodeMode
};

// Answers a placeholder name of a dynamic snippet; no value when it cannot.
using PlaceholderResolver = std::function<std::optional<std::string>(std::string_view name)>;

// `snippets` in the store's listing order (trigger ascending, case-insensitive).
CommandOutcome apply_voice_commands(std::string_view text, const std::vector<SnippetRow>& snippets,
                                    const PlaceholderResolver& resolver);

// The matching key of a dictated word: ASCII punctuation trimmed from both ends,
// the rest lower-cased.
std::string command_key(std::string_view word);

// The expansion with every "{{name}}" the resolver answers replaced by its value.
std::string resolve_placeholders(std::string_view expansion, const PlaceholderResolver& resolver);

}  // namespace velmora
