/*
 * Checks the dashboard statistics computed from the transcriptions table: totals over a time
 * window, per-application and per-day breakdowns, the word-count and edit rules, and the JSON
 * forms of the results. The fixture pins the local zone to UTC+3 before the database opens. It
 * inserts rows through plain SQL, using defaults for every field a case leaves out, and reads
 * totals through usage_totals. The table-driven cases empty the table before each row, so every
 * count comes from a known set of rows.
 */
#include "db/stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/time.h"
#include "db/page_json.h"
#include "db/profiles.h"
#include "db_fixture.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;

// 2024-03-10 23:59:59 and 2024-03-11 00:00:00 in the fixed zone UTC+3.
constexpr std::int64_t kLastSecondOfMarch10 = 1710104399;
// kMarch11 is one second after kLastSecondOfMarch10, so the pair straddles local midnight in the
// fixed zone and must land in different day buckets.
constexpr std::int64_t kMarch11 = 1710104400;

class StatsTest : public DbTest {
 protected:
  void SetUp() override {
    // Day buckets follow the local zone: fix it (POSIX sign: XST-3 is UTC+3).
    setenv("TZ", "XST-3", 1);
    tzset();
    DbTest::SetUp();
  }

  struct Row {
    // The defaults describe a one-word, unedited dictation with no application at time 1000; each
    // test overrides only the fields its case is about.
    std::int64_t created_at = 1000;
    std::string cleaned = "word";
    std::optional<std::string> final_text = std::nullopt;
    std::optional<std::string> app = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    std::int64_t duration_ms = 0;
    std::int64_t latency_ms = 0;
  };

  void add(const Row& row) {
    auto done = db->with_connection([&](sql::Connection& connection) {
      // Binds ?1 to ?7 in the order of the arguments that follow the SQL text; raw_text, model and
      // source are fixed literals.
      return connection.execute(
          "INSERT INTO transcriptions (created_at, raw_text, cleaned_text, final_text, app_bundle_id, "
          "app_title, "
          "model, duration_ms, latency_ms, source) VALUES (?1, 'raw', ?2, ?3, ?4, ?5, 'm', ?6, ?7, 'local')",
          row.created_at, row.cleaned, row.final_text, row.app, row.title, row.duration_ms, row.latency_ms);
    });
    ASSERT_TRUE(done) << done.error();
  }

  StatsSummary totals(std::int64_t since = 0) {
    auto summary = usage_totals(*db, since);
    EXPECT_TRUE(summary) << summary.error();
    // Falls back to an all-zero summary after a failure so the caller's comparisons still run; the
    // EXPECT above has already recorded the failure.
    return summary ? *summary : StatsSummary{};
  }
};

TEST_F(StatsTest, WordCountsAndEditRules) {
  const struct {
    std::string cleaned;
    std::optional<std::string> final_text = std::nullopt;
    // A word count is the number of spaces in the trimmed text plus one, so only the space
    // character separates words. "two  spaces" trims to a text with two spaces and counts 3, while
    // a tab or newline joins its neighbours into one word. An edit is a final text that differs
    // from the cleaned text once spaces are trimmed from both ends.
    std::int64_t words, edited;
  } cases[] = {
      {"", std::nullopt, 0, 0},
      {"    ", std::nullopt, 0, 0},
      {"one two three", std::nullopt, 3, 0},
      {"one\ntwo", std::nullopt, 1, 0},  // line breaks do not separate
      {"tab\tsep", std::nullopt, 1, 0},
      {"two  spaces", std::nullopt, 3, 0},  // every space counts
      {"  padded words  ", std::nullopt, 2, 0},
      {"\tpadded", std::nullopt, 1, 0},
      {"same", " same  ", 1, 0},  // spaces at the ends do not make an edit
      {"same", "Same", 1, 1},     // letter case does
      {"same", "same", 1, 0},
      {"same", "", 1, 1},
      {"same", "\tsame", 1, 1},  // TRIM removes spaces only
  };
  for (const auto& c : cases) {
    // Emptying the table first keeps the expected dictation count at 1 for every case.
    exec(*db, "DELETE FROM transcriptions");
    add({.cleaned = c.cleaned, .final_text = c.final_text});
    const auto summary = totals();
    EXPECT_EQ(summary.words, c.words) << '"' << c.cleaned << '"';
    EXPECT_EQ(summary.edited, c.edited) << '"' << c.cleaned << "\" -> " << c.final_text.value_or("(none)");
    EXPECT_EQ(summary.dictations, 1);
  }
}

TEST_F(StatsTest, WordCountFunctionAgreesWithThePlainSqlCount) {
  // The count as plain SQL spells it, against the one-pass function.
  const std::string texts[] = {"",
                               " ",
                               "a",
                               " a ",
                               "a  b",
                               "  a b  c  ",
                               "a\tb c",
                               "a\nb",
                               "\u00e9t\u00e9 x",
                               "a\u00a0b",
                               std::string("a b\0c d", 7),
                               std::string("\0 a", 3),
                               "\xff \xfe"};
  // The texts cover multibyte UTF-8, a non-breaking space that is not a separator, embedded NUL
  // bytes and invalid UTF-8. On each of them, the SQL function and dictated_word_count must both
  // agree with the plain formula.
  for (const auto& text : texts) {
    exec(*db, "DELETE FROM transcriptions");
    add({.cleaned = text});
    // The reference formula is the trimmed length minus the length without spaces, plus one, and
    // zero for blank text. For example, "  a b  c  " trims to "a b  c", and 6 minus 3 plus 1 gives
    // 4.
    const auto plain = testing::query_i64(*db,
                                          "SELECT CASE WHEN TRIM(cleaned_text) = '' THEN 0 ELSE "
                                          "(LENGTH(TRIM(cleaned_text)) - LENGTH(REPLACE(TRIM(cleaned_text), "
                                          "' ', '')) + 1) END FROM transcriptions");
    EXPECT_EQ(testing::query_i64(*db, "SELECT velmora_word_count(cleaned_text) FROM transcriptions"), plain)
        << '"' << text << '"';
    EXPECT_EQ(dictated_word_count(text), plain) << '"' << text << '"';
  }
}

TEST_F(StatsTest, TotalsOverAWindow) {
  // With no rows, every figure is zero.
  EXPECT_EQ(totals(), (StatsSummary{0, 0, 0, 0, 0}));
  add({.created_at = 100, .cleaned = "too old to count", .duration_ms = 9999, .latency_ms = 9999});
  add({.created_at = 200, .cleaned = "a b", .final_text = "a c", .duration_ms = 1500, .latency_ms = 100});
  add({.created_at = 300, .cleaned = "c", .duration_ms = 500, .latency_ms = 101});
  // The window starts at 200 inclusive, so the row at 100 is left out. That gives 3 words (the
  // edited row counts its cleaned "a b"), 2 dictations, 1500 + 500 = 2000 ms, one edit, and a
  // latency of (100 + 101) / 2 truncated to 100.
  EXPECT_EQ(totals(200), (StatsSummary{3, 2, 2000, 1, 100}));  // 100 and 101 average to 100
  // A start past the newest row gives zeros rather than an error.
  EXPECT_EQ(totals(301), (StatsSummary{0, 0, 0, 0, 0}));
  EXPECT_EQ(totals(0).dictations, 3);
}

TEST_F(StatsTest, ApplicationsNamesAndOrder) {
  // mail: a stored profile with an empty name wins over window titles.
  AppProfileRow mail;
  mail.bundle_id = "mail";
  mail.display_name = "";
  ASSERT_TRUE(upsert_app_profile(*db, mail));
  add({.created_at = 500, .cleaned = "one two three", .app = "mail", .title = "Inbox"});
  // chat: the newest title, searched over all history (even before the window).
  add({.created_at = 10, .cleaned = "x", .app = "chat", .title = "Old chat title"});
  add({.created_at = 20, .cleaned = "x", .app = "chat", .title = "Chat - general"});
  add({.created_at = 500, .cleaned = "hi there", .app = "chat"});
  add({.created_at = 510, .cleaned = "again", .app = "chat"});
  // term: neither profile nor title; ties with code in words and dictations,
  // and code dictated last.
  add({.created_at = 500, .cleaned = "ls", .app = "term"});
  add({.created_at = 520, .cleaned = "vim", .app = "code"});
  // No application, or an empty one: never counted.
  add({.created_at = 500, .cleaned = "lots of words here", .app = std::nullopt, .title = "Nothing"});
  add({.created_at = 500, .cleaned = "lots of words here", .app = "", .title = "Empty"});

  // The window starts at 100 and has no limit (-1). Chat leads with 3 words over 2 dictations, and
  // mail's 3 words in a single dictation come next. Code comes before term, which ties with it on
  // both counts, because code was dictated later at 520. Display names fall back from a stored
  // profile (even an empty name) to the newest title, and then to the bundle id.
  auto apps = usage_by_app(*db, 100, -1);
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(json_dump(page_json_list(*apps)),
            R"([{"bundle_id":"chat","display_name":"Chat - general","words":3,"dictations":2},)"
            R"({"bundle_id":"mail","display_name":"","words":3,"dictations":1},)"
            R"({"bundle_id":"code","display_name":"code","words":1,"dictations":1},)"
            R"({"bundle_id":"term","display_name":"term","words":1,"dictations":1}])");

  // A limit of 0 gives no rows and a limit of 2 keeps the first two. From time 0, chat also counts
  // its two older rows: 1 + 1 + 2 + 1 = 5 words in 4 dictations.
  EXPECT_EQ(usage_by_app(*db, 100, 0)->size(), 0u);
  EXPECT_EQ(usage_by_app(*db, 100, 2)->size(), 2u);
  EXPECT_EQ(usage_by_app(*db, 0, -1)->at(0), (AppStatsRow{"chat", "Chat - general", 5, 4}));
}

TEST_F(StatsTest, DaysFollowTheLocalCalendar) {
  // With no rows, or with a negative day count, the result is empty rather than an error.
  EXPECT_TRUE(usage_by_day(*db, 0)->empty());
  EXPECT_TRUE(usage_by_day(*db, -3)->empty());

  add({.created_at = kLastSecondOfMarch10, .cleaned = "late night"});
  add({.created_at = kMarch11, .cleaned = "early", .final_text = "Early"});
  add({.created_at = kMarch11 + 3600, .cleaned = "next one"});
  // 100000 days reaches back past every row. The first day holds "late night", 2 words. The next
  // holds "early" and "next one", 3 words in 2 dictations, one of them edited by letter case, so
  // edit_rate is 1 / 2 = 0.5.
  auto days = usage_by_day(*db, 100000);
  ASSERT_TRUE(days) << days.error();
  EXPECT_EQ(json_dump(page_json_list(*days)),
            R"([{"date":"2024-03-10","words":2,"dictations":1,"edit_rate":0.0},)"
            R"({"date":"2024-03-11","words":3,"dictations":2,"edit_rate":0.5}])");
}

TEST_F(StatsTest, DayWindowReachesBackWholeDaysFromNow) {
  const auto now = unix_now_seconds();
  // The window starts within two minutes of two days before now. The row two minutes earlier is
  // left out and the one two minutes later is kept, giving 2 dictations of 3 + 1 = 4 words.
  add({.created_at = now - 2 * 86400 - 120, .cleaned = "outside"});
  add({.created_at = now - 2 * 86400 + 120, .cleaned = "inside the window"});
  add({.created_at = now, .cleaned = "today"});
  auto days = usage_by_day(*db, 2);
  ASSERT_TRUE(days) << days.error();
  std::int64_t dictations = 0, words = 0;
  for (const auto& day : *days) dictations += day.dictations, words += day.words;
  EXPECT_EQ(dictations, 2);
  EXPECT_EQ(words, 4);
  // Oldest day first, one row per day.
  for (std::size_t i = 1; i < days->size(); ++i) EXPECT_LT((*days)[i - 1].date, (*days)[i].date);
}

TEST(StatsJson, SummaryForm) {
  // The JSON fields follow the summary's constructor order: words, dictations, total duration,
  // edited, average latency.
  EXPECT_EQ(json_dump(page_json(StatsSummary{10, 2, 3000, 1, 250})),
            R"({"words":10,"dictations":2,"duration_ms_total":3000,"edited":1,"avg_latency_ms":250})");
}

}  // namespace
}  // namespace velmora
