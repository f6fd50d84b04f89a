/*
 * Tests the app-profile store and its page-JSON reader against a live test database from the
 * DbTest fixture. Saving checks its fields in a fixed order and stores nothing on failure. Reading
 * one profile returns only a stored row, while the full list also brings in app ids found only in
 * transcription history, with names, counts and last-use times taken from that history. The reader
 * tests cover required and optional fields, null handling and the prefixed error that CommandArgs
 * produces.
 */
#include "db/profiles.h"

#include <gtest/gtest.h>

#include "db/page_json.h"
#include "db_fixture.h"
#include "shell/command_args.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;
using testing::query_i64;

// Builds a minimal valid row whose display name is always "Name", so each test sets only the
// fields it checks.
AppProfileRow profile(std::string bundle_id, std::string mode = "default", std::string code_case = "snake") {
  AppProfileRow row;
  row.bundle_id = std::move(bundle_id);
  row.display_name = "Name";
  row.postprocess_mode = std::move(mode);
  row.code_case = std::move(code_case);
  return row;
}

using ProfilesTest = DbTest;

// The cases show the order of the checks: postprocess_mode first, then code_case, then bundle_id.
// Both mode and case names are matched case-sensitively, and a bundle id made only of whitespace,
// including U+2003, counts as missing.
TEST_F(ProfilesTest, ValidationOrderAndTexts) {
  const struct {
    AppProfileRow row;
    std::string_view error;
  } cases[] = {
      {profile("app", "Markdown"),
       R"(invalid postprocess_mode 'Markdown'; expected one of ["default", "markdown", "plain", "code"])"},
      {profile("app", "html", "pascal"),
       R"(invalid postprocess_mode 'html'; expected one of ["default", "markdown", "plain", "code"])"},
      {profile(" ", "code", "Snake"),
       R"(invalid code_case 'Snake'; expected one of ["snake", "camel", "kebab"])"},
      {profile(" \t\u2003", "plain", "kebab"), "bundle_id is required"},
      {profile("", "markdown", "camel"), "bundle_id is required"},
  };
  for (const auto& c : cases) {
    auto saved = upsert_app_profile(*db, c.row);
    // Streaming the bundle id names the failing case, since the ids here differ only in their
    // whitespace.
    ASSERT_FALSE(saved) << c.row.bundle_id;
    EXPECT_EQ(saved.error(), c.error);
  }
  // A refused save must leave the table untouched, so no case may write a partial row.
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM app_profiles"), 0);
}

// last_used_at and use_count are set only to prove they are dropped on save, and is_persisted is
// set false to prove it reads back true.
TEST_F(ProfilesTest, SaveReplacesEveryStoredColumnAndIgnoresDerivedFields) {
  AppProfileRow row = profile(" code ", "code", "kebab");
  row.display_name = "Code";
  row.prompt_template = "Use jargon";
  row.preferred_model = "fast";
  row.enabled = false;
  row.auto_apply_replacements = false;
  row.phonetic_match = false;
  row.last_used_at = 99;
  row.use_count = 12;
  row.is_persisted = false;
  ASSERT_TRUE(upsert_app_profile(*db, row));

  // The expected row is the saved one with its derived fields as they come back from the store: no
  // last use, zero count, and persisted.
  AppProfileRow expected = row;
  expected.last_used_at.reset();
  expected.use_count = 0;
  expected.is_persisted = true;
  auto got = get_app_profile(*db, " code ");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, expected);
  // Blanks around the id make a distinct id.
  EXPECT_FALSE(get_app_profile(*db, "code")->has_value());

  // The replacement leaves prompt_template, preferred_model and the flags at their defaults, so
  // equality proves that an upsert overwrites every column rather than merging with the old row.
  AppProfileRow replacement = profile(" code ", "plain", "camel");
  ASSERT_TRUE(upsert_app_profile(*db, replacement));
  replacement.is_persisted = true;
  EXPECT_EQ(**get_app_profile(*db, " code "), replacement);
  // Replacing must update the one row keyed by " code ", not add a second one.
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM app_profiles"), 1);
}

// A transcription for "slack" exists only in history, and get_app_profile must still report no
// profile.
TEST_F(ProfilesTest, GetIgnoresTheHistoryAndRemoveOfAMissingProfileSucceeds) {
  add_transcription("x", 100, "slack", "Slack");
  auto got = get_app_profile(*db, "slack");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  ASSERT_TRUE(upsert_app_profile(*db, profile("slack")));
  // The second remove finds nothing and must still succeed.
  EXPECT_TRUE(remove_app_profile(*db, "slack"));
  EXPECT_TRUE(remove_app_profile(*db, "slack"));
  EXPECT_FALSE(get_app_profile(*db, "slack")->has_value());
  // Removing a profile must not delete the transcriptions for the same app.
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM transcriptions"), 1);
}

TEST_F(ProfilesTest, ListDerivesNamesCountsAndOrder) {
  // created_at, app, title
  add_transcription("t", 100, "slack", "Old Slack title");
  // The newest "slack" entry has no title, so the display name must come from the newest entry
  // that has one, "Slack - general" at 200, not from the one at 300.
  add_transcription("t", 300, "slack", nullptr);
  add_transcription("t", 200, "slack", "Slack - general");
  add_transcription("t", 300, "alpha", nullptr);
  add_transcription("t", 50, "mail", nullptr);
  // Entries with an empty or null app id must not produce a list entry.
  add_transcription("t", 999, "", "Empty id");
  add_transcription("t", 999, nullptr, "No id");
  AppProfileRow mail = profile("mail", "markdown", "camel");
  // A stored empty display name is kept as "" rather than replaced by the bundle id or a title.
  mail.display_name = "";
  ASSERT_TRUE(upsert_app_profile(*db, mail));
  AppProfileRow zed = profile("zed");
  zed.display_name = "Zed";
  ASSERT_TRUE(upsert_app_profile(*db, zed));
  ASSERT_TRUE(upsert_app_profile(*db, profile("bravo")));

  // Expected order: alpha and slack at 300, then mail at 50, then bravo and zed with no history.
  // Profiles come out by last use, newest first, with ties and entries with no history in
  // alphabetical order, even though zed was saved before bravo. alpha has no titled entry and
  // takes its bundle id as name; only mail, bravo and zed are persisted.
  auto all = all_app_profiles(*db);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(
      json_dump(page_json_list(*all)),
      "["
      R"({"bundle_id":"alpha","display_name":"alpha","prompt_template":null,"postprocess_mode":"default",)"
      R"("preferred_model":null,"enabled":true,"auto_apply_replacements":true,"phonetic_match":true,)"
      R"("code_case":"snake","last_used_at":300,"use_count":1,"is_persisted":false},)"
      R"({"bundle_id":"slack","display_name":"Slack - general","prompt_template":null,)"
      R"("postprocess_mode":"default","preferred_model":null,"enabled":true,"auto_apply_replacements":true,)"
      R"("phonetic_match":true,"code_case":"snake","last_used_at":300,"use_count":3,"is_persisted":false},)"
      R"({"bundle_id":"mail","display_name":"","prompt_template":null,"postprocess_mode":"markdown",)"
      R"("preferred_model":null,"enabled":true,"auto_apply_replacements":true,"phonetic_match":true,)"
      R"("code_case":"camel","last_used_at":50,"use_count":1,"is_persisted":true},)"
      R"({"bundle_id":"bravo","display_name":"Name","prompt_template":null,"postprocess_mode":"default",)"
      R"("preferred_model":null,"enabled":true,"auto_apply_replacements":true,"phonetic_match":true,)"
      R"("code_case":"snake","last_used_at":null,"use_count":0,"is_persisted":true},)"
      R"({"bundle_id":"zed","display_name":"Zed","prompt_template":null,"postprocess_mode":"default",)"
      R"("preferred_model":null,"enabled":true,"auto_apply_replacements":true,"phonetic_match":true,)"
      R"("code_case":"snake","last_used_at":null,"use_count":0,"is_persisted":true})"
      "]");
}

TEST(AppProfileJson, PageReader) {
  // The six fields that every case below needs, since dropping any one of them is an error.
  const std::string base = R"("bundle_id":"b","display_name":"d","postprocess_mode":"plain","enabled":false,)"
                           R"("use_count":3,"is_persisted":true)";
  AppProfileRow defaults;
  defaults.bundle_id = "b";
  defaults.display_name = "d";
  defaults.postprocess_mode = "plain";
  defaults.enabled = false;
  defaults.use_count = 3;
  defaults.is_persisted = true;
  // full adds every optional field to defaults, so the third case shows that each optional key is
  // read.
  AppProfileRow full = defaults;
  full.prompt_template = "p";
  full.preferred_model = "m";
  full.auto_apply_replacements = false;
  full.phonetic_match = false;
  full.code_case = "Kebab";  // values are checked when saved, not when read
  full.last_used_at = -4;

  // An optional field may be left out, and prompt_template, preferred_model and last_used_at may
  // also be null. code_case, phonetic_match and the other flags must not be null. Unknown keys
  // such as "other" are ignored.
  const struct {
    std::string json;
    std::string_view error;  // empty: read as `row`
    AppProfileRow row;
  } cases[] = {
      {"{" + base + "}", "", defaults},
      {"{" + base + R"(,"prompt_template":null,"preferred_model":null,"last_used_at":null})", "", defaults},
      {"{" + base +
           R"(,"prompt_template":"p","preferred_model":"m","auto_apply_replacements":false,)"
           R"("phonetic_match":false,"code_case":"Kebab","last_used_at":-4,"other":1})",
       "", full},
      {R"({"display_name":"d"})", "missing field `bundle_id`", {}},
      {R"({"bundle_id":"b","enabled":true})", "missing field `display_name`", {}},
      {R"({"bundle_id":"b","display_name":"d","enabled":true})", "missing field `postprocess_mode`", {}},
      {R"({"bundle_id":"b","display_name":"d","postprocess_mode":"plain"})", "missing field `enabled`", {}},
      {R"({"bundle_id":"b","display_name":"d","postprocess_mode":"plain","enabled":true,"is_persisted":true})",
       "missing field `use_count`",
       {}},
      {R"({"bundle_id":"b","display_name":"d","postprocess_mode":"plain","enabled":true,"use_count":1})",
       "missing field `is_persisted`",
       {}},
      {"{" + base + R"(,"code_case":null})", "invalid type: null, expected a string", {}},
      {"{" + base + R"(,"phonetic_match":null})", "invalid type: null, expected a boolean", {}},
      {"{" + base + R"(,"last_used_at":1.5})", "invalid type: floating point `1.5`, expected i64", {}},
      {"{" + base + R"(,"prompt_template":7})", "invalid type: integer `7`, expected a string", {}},
      {"[1]", "invalid type: sequence, expected struct AppProfileRow", {}},
      {"true", "invalid type: boolean `true`, expected struct AppProfileRow", {}},
  };
  for (const auto& c : cases) {
    // Each case is parsed into a Json value first, so only the row reader's own errors are
    // compared.
    auto read = app_profile_from_page(Json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, c.row) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }

  // A reader error passed through CommandArgs::record gains a prefix naming the argument and the
  // command.
  const std::string command = "save_app_profile";
  const CommandPayload payload = Json::parse(R"({"profile":{"bundle_id":"b"}})");
  auto wrapped = CommandArgs(command, payload).record<AppProfileRow>("profile", app_profile_from_page);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(),
            "invalid args `profile` for command `save_app_profile`: missing field `display_name`");
}

}  // namespace
}  // namespace velmora
