/*
 * Checks the application profile, snippet, pending fixup, sign-in status and sign-out commands
 * through CommandsRig. Profiles and snippets are built as the JSON a page sends, and the tests fix
 * the order in which the commands validate them: a missing key fails during parsing, then the
 * mode, code case and id are checked, or for snippets the trigger and then the expansion.
 * Application rows also come from stored dictations, so a deleted profile is still listed with
 * defaults. The sign-in tests write accounts straight into the live settings and compare the
 * status view, the live record and the settings file read back as at start-up.
 */
#include "main/commands_profiles.h"

#include <gmock/gmock.h>

#include "base/time.h"
#include "commands_fixture.h"
#include "db/transcriptions.h"

namespace velmora {
namespace {

using testing::answer_text;
using testing::CommandsRig;

// A complete profile as a page would send it, including page-side values such as use_count 40 that
// the listing is expected to replace.
Json profile(std::string bundle_id, std::string mode = "default", std::string code_case = "snake") {
  return {{"bundle_id", std::move(bundle_id)},
          {"display_name", "Code"},
          {"prompt_template", nullptr},
          {"postprocess_mode", std::move(mode)},
          {"preferred_model", nullptr},
          {"enabled", true},
          {"auto_apply_replacements", false},
          {"phonetic_match", true},
          {"code_case", std::move(code_case)},
          {"last_used_at", 5},
          {"use_count", 40},
          {"is_persisted", true}};
}

Json snippet(std::int64_t id, std::string trigger, std::string expansion) {
  return {{"id", id},
          {"trigger", std::move(trigger)},
          {"expansion", std::move(expansion)},
          {"is_dynamic", false},
          {"created_at", 0}};
}

// One rig serves every case; after each refusal the listing must still be empty, so no case stores
// anything.
TEST(AppProfiles, ValidationOrderThroughTheCommand) {
  const struct {
    std::string name;
    Json profile;
    std::string answer;
  } cases[] = {
      {"the mode is checked first", profile("", "Markdown", "Camel"),
       R"(error: invalid postprocess_mode 'Markdown'; expected one of ["default", "markdown", "plain", "code"])"},
      {"then the code case", profile(" ", "markdown", "Camel"),
       R"(error: invalid code_case 'Camel'; expected one of ["snake", "camel", "kebab"])"},
      {"then the id", profile(" \t", "code", "kebab"), "error: bundle_id is required"},
      {"a record without a required key never reaches the checks",
       [] {
         Json p = profile("", "Markdown");
         p.erase("enabled");
         return p;
       }(),
       "error: invalid args `profile` for command `save_app_profile`: missing field `enabled`"},
  };
  CommandsRig rig;
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(rig.call("save_app_profile", {{"profile", c.profile}})), c.answer) << c.name;
    EXPECT_EQ(answer_text(rig.call("list_app_profiles")), "[]") << c.name;
  }
}

TEST(AppProfiles, SavedThenDeletedApplicationIsListedWithDefaults) {
  CommandsRig rig;
  // A dictation from "code" makes the application known, so it is listed even without a stored
  // profile.
  NewTranscription row{.raw_text = "x",
                       .cleaned_text = "x",
                       .model = "m",
                       .source = "dictation",
                       .created_at = unix_now_seconds(),
                       .app_bundle_id = "code"};
  ASSERT_TRUE(insert_transcription(*rig.db, row));

  ASSERT_EQ(answer_text(rig.call("save_app_profile", {{"profile", profile("code", "code", "camel")}})),
            "null");
  auto listed = rig.call("list_app_profiles");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["postprocess_mode"], "code");
  EXPECT_EQ((*listed)[0]["auto_apply_replacements"], false);
  // The count comes from the single stored dictation.
  EXPECT_EQ((*listed)[0]["use_count"], 1);  // derived, not the page's 40
  EXPECT_EQ((*listed)[0]["is_persisted"], true);

  EXPECT_EQ(answer_text(rig.call("delete_app_profile", {{"bundleId", "code"}})), "null");
  // Deleting a bundle id that was never stored still answers null.
  EXPECT_EQ(answer_text(rig.call("delete_app_profile", {{"bundleId", "never-stored"}})), "null");
  listed = rig.call("list_app_profiles");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["bundle_id"], "code");
  // After deletion the application is still listed through its dictation, now with default
  // settings and is_persisted false.
  EXPECT_EQ((*listed)[0]["postprocess_mode"], "default");
  EXPECT_EQ((*listed)[0]["auto_apply_replacements"], true);
  EXPECT_EQ((*listed)[0]["code_case"], "snake");
  EXPECT_EQ((*listed)[0]["is_persisted"], false);
}

TEST(Snippets, SaveRulesThroughTheCommand) {
  CommandsRig rig;
  (void)rig.call("wipe_learning_data");  // no seeded snippets in the way

  // The trigger is stored trimmed and lowercased, so "  My Sig " becomes "my sig"; saving again
  // with the returned id updates that row and answers the same id.
  const auto first = rig.call("save_snippet", {{"snippet", snippet(0, "  My Sig ", "Ada Lovelace")}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_number_integer());
  const std::int64_t id = first->get<std::int64_t>();
  EXPECT_GE(id, 1);
  EXPECT_EQ(answer_text(rig.call("save_snippet", {{"snippet", snippet(id, "my sig", "Ada L.")}})),
            std::to_string(id));

  const auto second = rig.call("save_snippet", {{"snippet", snippet(0, "addr", "   ")}});
  ASSERT_TRUE(second) << "an expansion of only spaces is kept";

  // Trigger clashes are checked after trimming and lowercasing, and an update is refused if its
  // trigger belongs to a different snippet.
  const struct {
    std::string name;
    Json snippet;
    std::string answer;
  } refusals[] = {
      {"same trigger in other case and spacing", snippet(0, " MY SIG", "x"),
       "error: A snippet with trigger 'my sig' already exists"},
      {"an update onto another's trigger", snippet(second->get<std::int64_t>(), "My Sig", "x"),
       "error: Another snippet already uses the trigger 'my sig'"},
      {"an empty trigger", snippet(0, " \t ", "x"), "error: Snippet trigger cannot be empty"},
      {"an empty expansion", snippet(0, "new", ""), "error: Snippet expansion cannot be empty"},
      {"the trigger is checked before the expansion", snippet(0, "", ""),
       "error: Snippet trigger cannot be empty"},
      {"a missing key", Json{{"trigger", "t"}, {"expansion", "e"}},
       "error: invalid args `snippet` for command `save_snippet`: missing field `is_dynamic`"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(answer_text(rig.call("save_snippet", {{"snippet", r.snippet}})), r.answer) << r.name;

  const auto listed = rig.call("list_snippets");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["trigger"], "addr");
  EXPECT_EQ((*listed)[0]["expansion"], "   ");
  EXPECT_EQ((*listed)[1]["trigger"], "my sig");
  EXPECT_EQ((*listed)[1]["expansion"], "Ada L.");

  // Deleting an id that is already gone still answers null, leaving only the "addr" snippet.
  EXPECT_EQ(answer_text(rig.call("delete_snippet", {{"id", id}})), "null");
  EXPECT_EQ(answer_text(rig.call("delete_snippet", {{"id", id}})), "null");
  EXPECT_EQ(rig.call("list_snippets")->size(), 1u);
}

// The pending fixup is taken out when it is read, so the second read answers null.
TEST(PendingFixup, HandedOutOnce) {
  CommandsRig rig;
  EXPECT_EQ(answer_text(rig.call("take_pending_fixup")), "null");
  OrderedJson fixup = {{"kind", "no-match"}, {"selection", "some text"}};
  rig.state->pending_fixup.set(fixup);
  EXPECT_EQ(answer_text(rig.call("take_pending_fixup")), R"({"kind":"no-match","selection":"some text"})");
  EXPECT_EQ(answer_text(rig.call("take_pending_fixup")), "null");
}

// Signed in needs a subject, an ID token and a refresh token; empty email or picture become null,
// and expiry is not checked. One rig is reused, each case writing its account over the previous
// one.
TEST(SigninStatus, SignedInOnlyWithSubjectAndBothTokens) {
  const std::string signed_out =
      R"({"signed_in":false,"email":null,"google_sub":null,"given_name":null,"family_name":null,"name":null,)"
      R"("picture":null})";
  const struct {
    std::string name;
    std::function<void(Account&)> change;
    std::string view;
  } cases[] = {
      {"all set", [](Account&) {},
       R"({"signed_in":true,"email":"ada@example.com","google_sub":"sub-ada","given_name":"Given ada",)"
       R"("family_name":"Family ada","name":"Name ada","picture":"https://pictures.example/ada"})"},
      {"empty claims are null",
       [](Account& a) {
         a.google_email.clear();
         a.google_picture.clear();
         a.id_token_expires_at = 1;  // long past: the view ignores expiry
       },
       R"({"signed_in":true,"email":null,"google_sub":"sub-ada","given_name":"Given ada",)"
       R"("family_name":"Family ada","name":"Name ada","picture":null})"},
      {"no refresh token", [](Account& a) { a.refresh_token.clear(); }, signed_out},
      {"no ID token", [](Account& a) { a.id_token.clear(); }, signed_out},
      {"no subject", [](Account& a) { a.google_sub.clear(); }, signed_out},
  };
  CommandsRig rig;
  for (const auto& c : cases) {
    Account account = testing::test_account("ada");
    c.change(account);
    ASSERT_TRUE(rig.state->settings.write_account(account));
    EXPECT_EQ(answer_text(rig.call("signin_status")), c.view) << c.name;
  }
}

// Sign-out clears both the live account and the one read back from the file, and get_settings then
// shows empty strings and a zero expiry.
TEST(SignOut, ClearsTheAccountAndRewritesTheFile) {
  CommandsRig rig;
  rig.sign_in("ada");
  EXPECT_EQ(answer_text(rig.call("sign_out")), "null");
  EXPECT_EQ(rig.state->settings.snapshot().account, Account{});
  EXPECT_EQ(rig.stored_settings().account, Account{});
  const auto settings = rig.call("get_settings");
  EXPECT_EQ((*settings)["googleSub"], "");
  EXPECT_EQ((*settings)["googleEmail"], "");
  EXPECT_EQ((*settings)["idTokenExpiresAt"], 0);
  EXPECT_EQ((*rig.call("signin_status"))["signed_in"], false);

  // Already signed out: the file is written again all the same.
  std::filesystem::remove(rig.data_dir / kConfigFileName);
  EXPECT_EQ(answer_text(rig.call("sign_out")), "null");
  EXPECT_TRUE(std::filesystem::exists(rig.data_dir / kConfigFileName));
}

// A folder at the config path makes saving fail: the command reports "save settings: " plus the
// cause, yet the running program is already signed out.
TEST(SignOut, FailedWriteStillSignsOutTheRunningProgram) {
  CommandsRig rig;
  rig.sign_in("ada");
  // A folder where config.json should be: the write cannot replace it.
  std::filesystem::remove(rig.data_dir / kConfigFileName);
  std::filesystem::create_directories(rig.data_dir / kConfigFileName / "held");

  const auto answer = rig.call("sign_out");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), ::testing::StartsWith("save settings: "));
  EXPECT_GT(answer.error().size(), std::string("save settings: ").size());
  EXPECT_EQ(rig.state->settings.snapshot().account, Account{});
  EXPECT_EQ((*rig.call("signin_status"))["signed_in"], false);
}

}  // namespace
}  // namespace velmora
