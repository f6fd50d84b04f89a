// Values for the placeholders of dynamic snippets ("{{date}}", "{{clipboard}}"...),
// read afresh on every call from the clock, the clipboard and the selection the
// dictation captured. Built once per dictation; used from the dictation task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/snippet_row.h"
#include "spoken/voice_commands.h"

namespace velmora {

struct LocalDateTime {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;   // 0..23
  unsigned minute = 0;
};

// The wall clock in the user's time zone.
class LocalClock {
 public:
  virtual ~LocalClock() = default;
  virtual LocalDateTime now() const = 0;
};

// Read-only view of the system clipboard.
class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // No value when the clipboard holds no text or cannot be opened.
  virtual std::optional<std::string> read_text() const = 0;
};

class SnippetPlaceholders {
 public:
  // `selection`: the text selected in the focused application, captured before
  // the text steps; none when it was not captured.
  SnippetPlaceholders(const LocalClock& clock, const ClipboardReader& clipboard,
                      std::optional<std::string> selection)
      : m_clock(clock), m_clipboard(clipboard), m_selection(std::move(selection)) {}

  // "day" (English weekday name), "date" (YYYY-MM-DD), "time" (HH:MM, 24-hour),
  // "clipboard", "selection"; names are case-sensitive, others give no value.
  std::optional<std::string> resolve_snippet_placeholder(std::string_view name) const;

  // A resolver for apply_voice_commands; this object must outlive it.
  PlaceholderResolver resolver() const;

 private:
  const LocalClock& m_clock;
  const ClipboardReader& m_clipboard;
  std::optional<std::string> m_selection;
};

// Whether the selection must be captured for these snippets: only when some
// dynamic expansion holds the exact text "{{selection}}".
bool snippets_need_selection(const std::vector<SnippetRow>& snippets);

// English weekday name of a calendar date; an impossible date gives "".
std::string_view english_weekday(int year, unsigned month, unsigned day);

}  // namespace velmora
