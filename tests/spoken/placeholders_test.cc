/*
 * Checks how snippet placeholders get their values from a clock, a clipboard and a selection
 * captured up front. The fakes stand in for the system. The clock counts its reads, so a test can
 * check that each expansion reads it anew. The locale-dependent cases run once in each process
 * locale. The remaining tests cover missing values and the check for whether any snippet needs the
 * selection at all.
 */
#include "spoken/placeholders.h"

#include <gtest/gtest.h>

#include "cleanup/process_locale.h"

namespace velmora {
namespace {

struct FakeClock : LocalClock {
  LocalDateTime time;
  // Mutable because now() is const; it counts each call.
  mutable int reads = 0;
  LocalDateTime now() const override {
    ++reads;
    return time;
  }
};

struct FakeClipboard : ClipboardReader {
  std::optional<std::string> text;
  std::optional<std::string> read_text() const override { return text; }
};

// A parameterised fixture, so that the TEST_P cases below run once per locale set up by the macro
// further down.
class Placeholders : public testing::ProcessLocaleTest {};

TEST_P(Placeholders, ResolvesTheKnownNamesInEnglish) {
  FakeClock clock;
  // 2026-03-05 is a Thursday, and hour 9 with minute 7 must come out zero-padded as "09:07".
  clock.time = {2026, 3, 5, 9, 7};
  FakeClipboard clipboard;
  clipboard.text = "copied text";
  const SnippetPlaceholders placeholders(clock, clipboard, std::string("selected words"));

  const struct {
    std::string_view name;
    std::optional<std::string> value;
  } cases[] = {
      {"day", "Thursday"},
      {"date", "2026-03-05"},
      {"time", "09:07"},
      {"clipboard", "copied text"},
      {"selection", "selected words"},
      {"Date", std::nullopt},
      {" day", std::nullopt},
      {"", std::nullopt},
      {"weekday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(placeholders.resolve_snippet_placeholder(c.name), c.value) << c.name;
}

// Covers a leap day, midnight on 2000-01-01 (a Saturday) and every weekday. These are the cases
// where weekday arithmetic or padding would slip.
TEST_P(Placeholders, WeekdaysAndTimesAcrossTheCalendar) {
  const struct {
    LocalDateTime time;
    std::string_view day, date, clock;
  } cases[] = {
      {{2024, 2, 29, 23, 59}, "Thursday", "2024-02-29", "23:59"},
      {{2000, 1, 1, 0, 0}, "Saturday", "2000-01-01", "00:00"},
      {{2026, 3, 1, 12, 30}, "Sunday", "2026-03-01", "12:30"},
      {{2026, 3, 2, 13, 5}, "Monday", "2026-03-02", "13:05"},
      {{2026, 3, 3, 1, 1}, "Tuesday", "2026-03-03", "01:01"},
      {{2026, 3, 4, 18, 45}, "Wednesday", "2026-03-04", "18:45"},
      {{2026, 3, 6, 7, 0}, "Friday", "2026-03-06", "07:00"},
  };
  FakeClock clock;
  FakeClipboard clipboard;
  const SnippetPlaceholders placeholders(clock, clipboard, std::nullopt);
  for (const auto& c : cases) {
    clock.time = c.time;
    EXPECT_EQ(placeholders.resolve_snippet_placeholder("day"), std::string(c.day)) << c.date;
    EXPECT_EQ(placeholders.resolve_snippet_placeholder("date"), std::string(c.date));
    EXPECT_EQ(placeholders.resolve_snippet_placeholder("time"), std::string(c.clock));
  }
}

VELMORA_IN_BOTH_LOCALES(Placeholders);

// With no clipboard text and no captured selection, the placeholders resolve to nothing.
TEST(Placeholders, NothingCapturedOrCopiedGivesNoValue) {
  FakeClock clock;
  FakeClipboard clipboard;  // no text on it
  const SnippetPlaceholders placeholders(clock, clipboard, std::nullopt);
  EXPECT_EQ(placeholders.resolve_snippet_placeholder("clipboard"), std::nullopt);
  EXPECT_EQ(placeholders.resolve_snippet_placeholder("selection"), std::nullopt);
  // Left as written in the expansion.
  SnippetRow row;
  row.trigger = "quote it";
  row.expansion = "\"{{selection}}\"";
  row.is_dynamic = true;
  // An unresolved placeholder stays in the output verbatim, braces included.
  EXPECT_EQ(apply_voice_commands("quote it", {row}, placeholders.resolver()).text, "\"{{selection}}\"");
}

TEST(Placeholders, ReadsTheClockAndClipboardAfreshOnEveryCall) {
  FakeClock clock;
  clock.time = {2026, 3, 5, 10, 0};
  FakeClipboard clipboard;
  clipboard.text = "first";
  const SnippetPlaceholders placeholders(clock, clipboard, std::nullopt);
  SnippetRow row;
  row.trigger = "stamp";
  row.expansion = "{{time}} {{clipboard}}";
  row.is_dynamic = true;
  EXPECT_EQ(apply_voice_commands("stamp", {row}, placeholders.resolver()).text, "10:00 first");
  clock.time.minute = 1;
  clipboard.text = "second";
  EXPECT_EQ(apply_voice_commands("stamp", {row}, placeholders.resolver()).text, "10:01 second");
  // Exactly one clock read per expansion: the second one sees both the new minute and the new
  // clipboard text, so nothing is cached between calls.
  EXPECT_EQ(clock.reads, 2);
}

TEST(Placeholders, SelectionIsCapturedOnlyForADynamicSelectionPlaceholder) {
  auto row = [](std::string expansion, bool dynamic) {
    SnippetRow r;
    r.trigger = "t";
    r.expansion = std::move(expansion);
    r.is_dynamic = dynamic;
    return r;
  };
  const struct {
    std::vector<SnippetRow> snippets;
    bool needed;
  } cases[] = {
      {{}, false},
      {{row("{{selection}}", true)}, true},
      {{row("{{date}}", true), row("say {{selection}} now", true)}, true},
      {{row("{{selection}}", false)}, false},
      {{row("{{ selection }}", true)}, false},
      {{row("{{Selection}}", true)}, false},
  };
  // Only a dynamic snippet whose expansion holds the exact lowercase "{{selection}}" counts. A
  // static snippet, a spaced form or a capitalised form does not make the selection needed.
  for (const auto& c : cases) EXPECT_EQ(snippets_need_selection(c.snippets), c.needed);
}

}  // namespace
}  // namespace velmora
