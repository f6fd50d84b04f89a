/*
 * Checks storing and finding transcriptions. insert_transcription writes every given column and
 * NULL for absent ones, set_final_text overwrites the edited text, and find_matching_transcription
 * picks the most similar recent row. The fixture's store and find helpers fill the fields a case
 * does not vary and reduce a search result to its row id, returning nullopt when no row is found.
 * The search cases pin down ties, the application filter, the time window, the row limit and the
 * inclusive ratio threshold. A randomized test then compares the search against a brute-force pass
 * over similarity_ratio.
 */
#include "db/transcriptions.h"

#include <gtest/gtest.h>

#include <random>

#include "base/similarity.h"
#include "db/page_json.h"
#include "db_fixture.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;
using testing::query_i64;

class TranscriptionsTest : public DbTest {
 protected:
  std::int64_t store(std::string_view cleaned, std::int64_t created_at, std::optional<std::string_view> app) {
    NewTranscription row;
    row.raw_text = "raw";
    row.cleaned_text = cleaned;
    row.model = "model";
    row.source = "local";
    row.created_at = created_at;
    row.app_bundle_id = app;
    auto id = insert_transcription(*db, row);
    EXPECT_TRUE(id) << id.error();
    // Returns 0 after a failed insert so the caller can go on; the failure has already been
    // recorded.
    return id ? *id : 0;
  }
  std::optional<std::int64_t> find(std::string_view text, std::optional<std::string> app,
                                   std::int64_t since = 0, std::int64_t limit = 50, double min_ratio = 0.6) {
    auto found = find_matching_transcription(*db, text, app, since, limit, min_ratio);
    EXPECT_TRUE(found) << found.error();
    // A failed search and a search with no match both come back as nullopt; only the failed search
    // also fails the test.
    if (!found || !*found) return std::nullopt;
    return (*found)->id;
  }
};

TEST_F(TranscriptionsTest, InsertStoresEveryValueAndNullsForAbsentOnes) {
  // The aggregate order is raw, cleaned, model, source, created time, audio path, bundle id,
  // title, duration and latency, and the query below checks each column.
  NewTranscription full{"raw words", "Clean words.", "fast-model",
                        "local",     1700000000,     std::filesystem::path("/tmp/clips/1.wav"),
                        "mail",      "Inbox",        2500,
                        180};
  const auto first = insert_transcription(*db, full);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      query_i64(*db, fmt::format(
                         "SELECT COUNT(*) FROM transcriptions WHERE id = {} AND created_at = 1700000000 AND "
                         "audio_path = '/tmp/clips/1.wav' AND raw_text = 'raw words' AND cleaned_text = "
                         "'Clean words.' AND final_text IS NULL AND app_bundle_id = 'mail' AND app_title = "
                         "'Inbox' AND model = 'fast-model' AND duration_ms = 2500 AND latency_ms = 180 AND "
                         "source = 'local'",
                         *first)),
      1);

  NewTranscription bare{"", "", "m", "local", 5, std::nullopt, std::nullopt, std::nullopt, 0, 0};
  NewTranscription odd_path = bare;
  // A path that is not valid UTF-8 must be stored as NULL, just like an absent one, as the check
  // below requires.
  odd_path.audio_path = std::filesystem::path("/tmp/\xff.wav");  // not UTF-8
  exec(*db, "DELETE FROM transcriptions");
  for (const auto& row : {bare, odd_path}) {
    const auto id = insert_transcription(*db, row);
    ASSERT_TRUE(id) << id.error();
    // Ids keep rising after the delete, so a deleted row's id is not handed out again.
    EXPECT_GT(*id, *first);
    EXPECT_EQ(
        query_i64(*db, fmt::format("SELECT COUNT(*) FROM transcriptions WHERE id = {} AND audio_path IS NULL "
                                   "AND app_bundle_id IS NULL AND app_title IS NULL AND cleaned_text = ''",
                                   *id)),
        1);
  }
}

TEST_F(TranscriptionsTest, FinalTextIsReplacedAndMissingIdsAreNoError) {
  const auto id = store("text", 1, std::nullopt);
  ASSERT_TRUE(set_final_text(*db, id, "first"));
  ASSERT_TRUE(set_final_text(*db, id, "second"));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM transcriptions WHERE final_text = 'second'"), 1);
  // An id that matches no row leaves the table unchanged and still reports success.
  EXPECT_TRUE(set_final_text(*db, id + 100, "x"));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM transcriptions WHERE final_text IS NOT NULL"), 1);
}

TEST_F(TranscriptionsTest, SearchChoosesTheBestNewestRowAboveTheMinimum) {
  const auto old_match = store("abcdX", 100, "mail");  // 0.8 against "abcde"
  const auto new_match = store("abcdY", 200, "mail");  // 0.8 as well, newer
  const auto no_app = store("abcde", 150, std::nullopt);
  const auto other_app = store("abcde", 160, "chat");
  const auto sixty = store("abcxy", 170, "notes");  // 3 of 5 shared: 0.6 in single precision
  const auto empty = store("", 180, "blank");

  const struct {
    std::string_view what, text;
    std::optional<std::string> app;
    std::int64_t since, limit;
    double min_ratio;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"ties keep the newest", "abcde", "mail", 0, 50, 0.6, new_match},
      {"exact beats 0.8 across apps, newest first", "abcde", std::nullopt, 0, 50, 0.6, other_app},
      {"app filter skips NULL and other apps; the minimum passes", "abcde", "notes", 0, 50, 0.6, sixty},
      {"just above single-precision 0.6 fails", "abcde", "notes", 0, 50, 0.6000001, std::nullopt},
      {"an unknown app finds nothing", "abcde", "none", 0, 50, 0.0, std::nullopt},
      {"window later than every row", "abcde", std::nullopt, 201, 50, 0.0, std::nullopt},
      {"window drops older rows", "abcdX", "mail", 150, 50, 0.6, new_match},
      {"limit reads the newest rows only", "abcdX", "mail", 0, 1, 0.6, new_match},
      {"negative limit reads all", "abcdX", "mail", 0, -1, 0.6, old_match},
      {"limit 0 reads nothing", "abcde", std::nullopt, 0, 0, 0.0, std::nullopt},
      {"empty matches empty", "", "blank", 0, 50, 1.0, empty},
  };
  // Against "abcde", the mail rows score 0.8, the no-app and chat rows 1.0, and the notes row 0.6.
  // Among equal scores the newer row wins, and the threshold is inclusive, so the notes row passes
  // at 0.6 but not at 0.6000001. The limit keeps the newest rows before scoring, so with "abcdX" a
  // limit of 1 sees only the newer mail row, while -1 reaches the exact, older one.
  for (const auto& c : cases) EXPECT_EQ(find(c.text, c.app, c.since, c.limit, c.min_ratio), c.id) << c.what;
  // With the exact row gone the NULL row is the best without app.
  exec(*db, fmt::format("DELETE FROM transcriptions WHERE id = {}", other_app));
  EXPECT_EQ(find("abcde", std::nullopt), no_app);
}

TEST_F(TranscriptionsTest, SkippingHopelessRowsNeverChangesTheChoice) {
  // The fixed seed keeps rows and queries the same on every run. Texts of up to 23 letters from a
  // three-letter alphabet produce many partial matches and ties.
  std::mt19937 random(7);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int n = static_cast<int>(random() % 24); n > 0; --n)
      text.push_back(static_cast<char>('a' + random() % 3));
    rows.emplace_back(store(text, i, std::nullopt), text);
  }
  for (int round = 0; round < 30; ++round) {
    std::string wanted;
    for (int n = static_cast<int>(random() % 24); n > 0; --n)
      wanted.push_back(static_cast<char>('a' + random() % 3));
    // min_ratio cycles through 0.5, 0.55 and on up to 0.85 across the rounds.
    const double min_ratio = 0.5 + 0.05 * (round % 8);
    std::optional<std::int64_t> expected;
    double best = 0;
    // The reference walks the rows newest first and changes its choice only on a strictly higher
    // score, so ties keep the newest row. All 40 rows fit within the search limit of 50.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const double score = similarity_ratio(wanted, it->second);
      if (score >= min_ratio && (!expected || score > best)) expected = it->first, best = score;
    }
    EXPECT_EQ(find(wanted, std::nullopt, 0, 50, min_ratio), expected) << wanted << " at " << min_ratio;
  }
}

TEST(TranscriptionJson, PageFormWritesNullForNoApplication) {
  // An absent bundle id is written as JSON null, and quotes inside the text are escaped.
  EXPECT_EQ(json_dump(page_json(TranscriptionRow{4, 1700000000, "Hi \"there\"", std::nullopt})),
            R"({"id":4,"created_at":1700000000,"cleaned_text":"Hi \"there\"","app_bundle_id":null})");
  EXPECT_EQ(json_dump(page_json(TranscriptionRow{5, 1, "x", "mail"})),
            R"({"id":5,"created_at":1,"cleaned_text":"x","app_bundle_id":"mail"})");
}

}  // namespace
}  // namespace velmora
