#include "main/commands_learning.h"

#include <gmock/gmock.h>

#include <limits>

#include "base/time.h"
#include "commands_fixture.h"
#include "db/corrections.h"
#include "db/transcriptions.h"
#include "db/vocab.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

using testing::answer_text;
using testing::CommandsRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The extremes check that day counts saturate instead of overflowing when they are turned into
// seconds.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDay = 86400;

// Raw and cleaned text are the same, so any later correction is a difference against the text as
// dictated. Returns 0 after a failed insert.
std::int64_t add_dictation(CommandsRig& rig, std::int64_t created_at, std::string_view app,
                           std::string_view text) {
  NewTranscription row{.raw_text = text,
                       .cleaned_text = text,
                       .model = "cloud-indic-v1",
                       .source = "dictation",
                       .created_at = created_at,
                       .app_bundle_id = app};
  auto id = insert_transcription(*rig.db, row);
  EXPECT_TRUE(id);
  return id ? *id : 0;
}

// Clears the shell's records after reading, so each call sees only the events raised since the
// previous one.
std::vector<std::string> learning_events(CommandsRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.shell->emitted())
    if (e.event == "learning://changed") out.push_back(e.payload.dump());
  rig.shell->clear_records();
  return out;
}

// Zero or negative day counts mean the whole history, so since is 0. Otherwise since is now minus
// days times 86400; for example 7 days at 1'700'000'000 gives 1'699'395'200. Once days times 86400
// would pass kMax, the product is held at kMax.
TEST(SinceFromDays, Bounds) {
  const struct {
    std::int64_t days, now, since;
  } cases[] = {
      {0, 1'700'000'000, 0},
      {-1, 1'700'000'000, 0},
      {kMin, 1'700'000'000, 0},
      {1, 1'700'000'000, 1'700'000'000 - kDay},
      {7, 1'700'000'000, 1'700'000'000 - 7 * kDay},
      {1, 0, -kDay},
      {kMax / kDay, 1'700'000'000, 1'700'000'000 - (kMax / kDay) * kDay},
      {kMax / kDay + 1, 1'700'000'000, 1'700'000'000 - kMax},  // the product saturates
      {kMax, 1'700'000'000, 1'700'000'000 - kMax},
      {kMax, 0, -kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(since_from_days(c.days, c.now), c.since) << c.days << " at " << c.now;
}

// Three dictations: 60 seconds ago, one day and one hour ago, and 400 days ago, so a one-day
// window holds one, a seven-day window two, and the whole history all three.
TEST(UsageCommands, DayCountsBecomeWindowStarts) {
  CommandsRig rig;
  const std::int64_t now = unix_now_seconds();
  add_dictation(rig, now - 60, "editor", "one two three");
  add_dictation(rig, now - kDay - 3600, "mail", "four five");
  add_dictation(rig, now - 400 * kDay, "mail", "six");

  const struct {
    std::int64_t since_days, dictations;
  } windows[] = {{1, 1}, {7, 2}, {0, 3}, {-5, 3}, {kMax, 3}};
  for (const auto& w : windows) {
    const auto totals = rig.call("usage_window", {{"sinceDays", w.since_days}});
    ASSERT_TRUE(totals) << w.since_days;
    EXPECT_EQ((*totals)["dictations"], w.dictations) << w.since_days;
  }

  const auto apps = rig.call("app_breakdown", {{"sinceDays", 0}, {"limit", 5}});
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0]["bundle_id"], "mail");  // more words over the whole history
  EXPECT_EQ((*apps)[0]["words"], 3);
  EXPECT_EQ(rig.call("app_breakdown", {{"sinceDays", 1}, {"limit", 5}})->size(), 1u);
  // A limit of 0 yields an empty list, while a negative limit is not treated as zero and returns
  // every application.
  EXPECT_EQ(answer_text(rig.call("app_breakdown", {{"sinceDays", 0}, {"limit", 0}})), "[]");
  EXPECT_EQ(rig.call("app_breakdown", {{"sinceDays", 0}, {"limit", -1}})->size(), 2u);
  EXPECT_EQ(rig.call("app_breakdown", {{"sinceDays", 0}, {"limit", 1}})->size(), 1u);

  // Zero or negative day counts give an empty list instead of an error.
  EXPECT_EQ(answer_text(rig.call("daily_buckets", {{"days", 0}})), "[]");
  EXPECT_EQ(answer_text(rig.call("daily_buckets", {{"days", -3}})), "[]");
  const auto days = rig.call("daily_buckets", {{"days", 7}});
  ASSERT_TRUE(days);
  EXPECT_GE(days->size(), 1u);  // one or two local days, depending on the hour

  // A fractional day count is refused while the arguments are parsed, before any query runs.
  EXPECT_THAT(answer_text(rig.call("usage_window", {{"sinceDays", 1.5}})),
              ::testing::StartsWith("error: invalid args `sinceDays` for command `usage_window`: "));
}

// Three corrections and two vocabulary terms; for both lists a limit of 0 gives none, a positive
// limit caps the rows, and a negative one returns them all.
TEST(TopLists, LimitsArePassedOnUnchanged) {
  CommandsRig rig;
  const auto id = add_dictation(rig, unix_now_seconds(), "editor", "x");
  for (const char* wrong : {"teh", "recieve", "adress"})
    ASSERT_TRUE(
        record_correction(*rig.db, id, wrong, "fixed", std::nullopt, std::string("editor"), 1, "manual"));
  for (const char* term : {"Kubernetes", "Velmora"})
    ASSERT_TRUE(upsert_vocabulary_term(*rig.db, term, 1.0, "manual", std::nullopt, 1));

  const struct {
    std::string command;
    std::int64_t limit;
    std::size_t rows;
  } cases[] = {
      {"list_top_corrections", 0, 0}, {"list_top_corrections", 2, 2}, {"list_top_corrections", -1, 3},
      {"list_top_vocabulary", 0, 0},  {"list_top_vocabulary", 1, 1},  {"list_top_vocabulary", -7, 2},
  };
  for (const auto& c : cases) {
    const auto rows = rig.call(c.command, {{"limit", c.limit}});
    ASSERT_TRUE(rows) << c.command;
    EXPECT_EQ(rows->size(), c.rows) << c.command << " " << c.limit;
  }
}

TEST(Forget, TombstonesAndAnnouncesEvenForAnUnknownId) {
  // A fresh rig per command keeps the two cases from sharing rows or events.
  for (const std::string command : {"forget_correction", "forget_vocabulary"}) {
    SCOPED_TRACE(command);
    CommandsRig rig;
    const auto dictation = add_dictation(rig, unix_now_seconds(), "editor", "x");
    ASSERT_TRUE(record_correction(*rig.db, dictation, "teh", "the", std::nullopt, std::string("editor"), 1,
                                  "manual"));
    ASSERT_TRUE(upsert_vocabulary_term(*rig.db, "Velmora", 1.0, "manual", std::nullopt, 1));
    const std::int64_t id = command == "forget_correction" ? top_corrections(*rig.db, -1)->at(0).id
                                                           : top_vocabulary(*rig.db, -1)->at(0).id;

    // Forgetting answers null on the first call, again on a repeat, and for the unknown id 9999,
    // and each of the three calls raises one event with payload 0.
    EXPECT_EQ(answer_text(rig.call(command, {{"id", id}})), "null");
    EXPECT_EQ(answer_text(rig.call(command, {{"id", id}})), "null");
    EXPECT_EQ(answer_text(rig.call(command, {{"id", 9999}})), "null");
    EXPECT_THAT(learning_events(rig), ElementsAre("0", "0", "0"));
    const auto health = rig.call("db_health");
    EXPECT_EQ((*health)[command == "forget_correction" ? "corrections" : "vocabulary"], 0);

    // A string id is rejected during parsing, so no event is raised.
    EXPECT_THAT(rig.call(command, {{"id", "1"}}),
                test::FailsWith("invalid args `id` for command `" + command +
                                "`: invalid type: string \"1\", expected i64"));
    EXPECT_THAT(learning_events(rig), IsEmpty());
  }
}

// The page sends the cleaned text and the text the user left; the single changed word "jon"
// becomes "John", so one correction is recorded, the answer is 1 and the event carries 1.
TEST(SaveCorrection, LearnsManualCorrectionsAndAnnouncesThem) {
  CommandsRig rig;
  const auto id = add_dictation(rig, unix_now_seconds(), "mail", "please send it to jon tomorrow");

  const Json edit = {{"transcriptionId", id},
                     {"finalText", "please send it to John tomorrow"},
                     {"cleanedText", "please send it to jon tomorrow"},
                     {"appBundleId", nullptr}};
  EXPECT_EQ(answer_text(rig.call("save_correction", edit)), "1");
  EXPECT_THAT(learning_events(rig), ElementsAre("1"));
  const auto corrections = top_corrections(*rig.db, -1);
  ASSERT_TRUE(corrections);
  ASSERT_EQ(corrections->size(), 1u);
  EXPECT_EQ((*corrections)[0].wrong, "jon");
  EXPECT_EQ((*corrections)[0].right, "John");
  EXPECT_EQ((*corrections)[0].source, "manual");
  // A JSON null bundle id is stored as no application at all.
  EXPECT_EQ((*corrections)[0].app_bundle_id, std::nullopt);

  // No change: nothing recorded, nothing announced, the final text stored.
  const Json same = {{"transcriptionId", id},
                     {"finalText", "please send it to jon tomorrow"},
                     {"cleanedText", "please send it to jon tomorrow"},
                     {"appBundleId", "mail"}};
  // Unchanged text answers 0 and raises no event, yet the final text is still written to the row,
  // as the query below confirms.
  EXPECT_EQ(answer_text(rig.call("save_correction", same)), "0");
  EXPECT_THAT(learning_events(rig), IsEmpty());
  auto final_text = rig.db->with_connection([id](sql::Connection& c) -> Result<std::string> {
    VELMORA_ASSIGN_OR_RETURN(auto row,
                             c.query_row("SELECT final_text FROM transcriptions WHERE id = ?1", id));
    return row.column_text(0);
  });
  ASSERT_TRUE(final_text);
  EXPECT_EQ(*final_text, "please send it to jon tomorrow");

  // Arguments are read in order: the first missing one is named.
  EXPECT_EQ(
      answer_text(rig.call("save_correction", {{"transcriptionId", id}, {"finalText", "a"}})),
      "error: invalid args `cleanedText` for command `save_correction`: command save_correction missing "
      "required key cleanedText");
  EXPECT_THAT(learning_events(rig), IsEmpty());
}

// A saved snippet shows that the wipe empties the snippets table too. The audio path is either
// missing, a folder with nested recordings, or a plain file; only the plain file logs an error,
// and it is left with its contents.
TEST(Wipe, AudioFolderAbsentPresentOrAFile) {
  enum class Audio { Absent, Folder, File };
  const struct {
    std::string name;
    Audio audio;
    std::vector<std::string> errors;
  } cases[] = {
      {"absent", Audio::Absent, {}},
      {"a folder of kept recordings", Audio::Folder, {}},
      {"a plain file", Audio::File, {"[velmora] Failed to remove audio dir {}: Not a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandsRig rig;
    add_dictation(rig, unix_now_seconds(), "editor", "hello");
    ASSERT_TRUE(rig.call(
        "save_snippet",
        {{"snippet",
          {{"id", 0}, {"trigger", "sig"}, {"expansion", "Ada"}, {"is_dynamic", false}, {"created_at", 0}}}}));
    const auto audio = rig.data_dir / "audio";
    if (c.audio == Audio::Folder) {
      std::filesystem::create_directories(audio / "nested");
      std::ofstream(audio / "1700000000000.wav") << "RIFF";
      std::ofstream(audio / "nested" / "x.wav") << "RIFF";
    }
    if (c.audio == Audio::File) std::ofstream(audio) << "not a folder";
    // Cleared so the last check can show that the wipe itself raises no event.
    rig.shell->clear_records();

    EXPECT_EQ(answer_text(rig.call("wipe_learning_data")), "null");
    EXPECT_EQ(rig.call("db_health")->dump(),
              R"({"transcriptions":0,"corrections":0,"vocabulary":0,"app_profiles":0,"snippets":0})");
    std::vector<std::string> expected_errors;
    // The case texts hold a {} for the audio path, which is filled in here.
    for (const auto& e : c.errors) expected_errors.push_back(fmt::format(fmt::runtime(e), audio.string()));
    EXPECT_EQ(rig.errors.take(), expected_errors);
    EXPECT_EQ(std::filesystem::exists(audio), c.audio == Audio::File);
    if (c.audio == Audio::File) {
      std::ifstream in(audio);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a folder");
    }
    // The database file itself remains; only its rows are removed.
    EXPECT_TRUE(std::filesystem::exists(rig.data_dir / "velmora.sqlite"));
    EXPECT_TRUE(rig.shell->emitted().empty());
  }
}

// Saving the edit records "cafe" to "café", forgetting it leaves a tombstone, and after the wipe
// the same edit answers 0 and the list stays empty, so the tombstone outlives the wipe.
TEST(Wipe, ForgottenCorrectionsStayForgotten) {
  CommandsRig rig;
  const std::string pasted = "meet at the cafe", edited = "meet at the café";
  auto id = add_dictation(rig, unix_now_seconds(), "chat", pasted);
  const Json edit = {
      {"transcriptionId", id}, {"finalText", edited}, {"cleanedText", pasted}, {"appBundleId", "chat"}};
  ASSERT_EQ(answer_text(rig.call("save_correction", edit)), "1");
  ASSERT_EQ(answer_text(rig.call("forget_correction", {{"id", top_corrections(*rig.db, -1)->at(0).id}})),
            "null");

  ASSERT_EQ(answer_text(rig.call("wipe_learning_data")), "null");

  id = add_dictation(rig, unix_now_seconds(), "chat", pasted);
  const Json again = {
      {"transcriptionId", id}, {"finalText", edited}, {"cleanedText", pasted}, {"appBundleId", "chat"}};
  EXPECT_EQ(answer_text(rig.call("save_correction", again)), "0");
  EXPECT_EQ(answer_text(rig.call("list_top_corrections", {{"limit", 20}})), "[]");
}

}  // namespace
}  // namespace velmora
