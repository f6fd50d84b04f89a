/*
 * Fills in dynamic snippet placeholders from an injected clock, clipboard reader and captured
 * selection, and tells whether any snippet needs the selection. Weekday names come from a fixed
 * table, indexed by the weekday that the date library computes.
 */
#include "spoken/placeholders.h"

#include <date/date.h>
#include <fmt/format.h>

namespace velmora {

namespace {

// Fixed English names: the process locale (set by the desktop toolkit) must
// never change what a snippet types.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

}  // namespace

std::string_view english_weekday(int year, unsigned month, unsigned day) {
  const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok()) return {};
  // c_encoding gives 0 for Sunday through 6 for Saturday, which matches the table's order. The
  // ok() check above keeps impossible dates, such as day 30 of month 2, from reaching it.
  return kWeekdays[date::weekday{date::sys_days{ymd}}.c_encoding()];
}

std::optional<std::string> SnippetPlaceholders::resolve_snippet_placeholder(std::string_view name) const {
  if (name == "day" || name == "date" || name == "time") {
    // One clock read serves whichever of the three names is asked for.
    const auto now = m_clock.now();
    if (name == "day") {
      const auto weekday = english_weekday(now.year, now.month, now.day);
      // An impossible clock date gives no value rather than an empty name.
      if (weekday.empty()) return std::nullopt;
      return std::string(weekday);
    }
    if (name == "date") return fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day);
    // The fields are zero-padded to fixed widths, so hour 7, minute 5 gives 07:05.
    return fmt::format("{:02}:{:02}", now.hour, now.minute);
  }
  if (name == "clipboard") return m_clipboard.read_text();
  if (name == "selection") return m_selection;
  return std::nullopt;
}

PlaceholderResolver SnippetPlaceholders::resolver() const {
  return [this](std::string_view name) { return resolve_snippet_placeholder(name); };
}

bool snippets_need_selection(const std::vector<SnippetRow>& snippets) {
  for (const auto& snippet : snippets)
    if (snippet.is_dynamic && snippet.expansion.find("{{selection}}") != std::string::npos) return true;
  return false;
}

}  // namespace velmora
