/*
 * Checks how apply_learned_corrections combines stored corrections with the current application
 * and its profile. SetUp records two corrections on one transcription. Each case runs the same
 * sentence, so the output shows which passes ran: "cathy" to "Kathy" comes from the exact pass,
 * and "Cathie" to "Kathy" from the sound-alike pass. The "teh" row, recorded with no application,
 * stays unapplied in every case.
 */
#include "learning/corrections_step.h"

#include <gtest/gtest.h>

#include "db/corrections.h"
#include "db/db_fixture.h"

namespace velmora {
namespace {

class CorrectionsStep : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    const auto id = add_transcription();
    // 'cathy' is learned for the editor only; 'Cathie' sounds like it.
    ASSERT_TRUE(
        record_correction(*db, id, "cathy", "Kathy", std::nullopt, std::string("editor"), 10, "manual"));
    ASSERT_TRUE(record_correction(*db, id, "teh", "the", std::nullopt, std::nullopt, 10, "manual"));
  }
  // Builds a profile for the editor application with the three switches that the cases vary.
  static AppProfileRow profile(bool enabled, bool replacements, bool phonetic) {
    AppProfileRow p;
    p.bundle_id = "editor";
    p.display_name = "Editor";
    p.enabled = enabled;
    p.auto_apply_replacements = replacements;
    p.phonetic_match = phonetic;
    return p;
  }
};

// A disabled profile gives the same result as no profile. Turning replacements off stops both
// passes, even with sound matching on.
TEST_F(CorrectionsStep, ProfileAndApplication) {
  const AppContext editor{"editor", "Editor", std::nullopt};
  const AppContext other{"other", "Other", std::nullopt};
  const struct {
    std::string_view name;
    std::optional<AppContext> app;
    std::optional<AppProfileRow> profile;
    std::string_view out;
  } cases[] = {
      {"no profile: both passes", editor, std::nullopt, "Kathy, Kathy and teh"},
      {"profile without sound matching", editor, profile(true, true, false), "Kathy, Cathie and teh"},
      {"profile with replacements off", editor, profile(true, false, true), "cathy, Cathie and teh"},
      {"a disabled profile counts as none", editor, profile(false, false, false), "Kathy, Kathy and teh"},
      {"another application has no corrections", other, std::nullopt, "cathy, Cathie and teh"},
      {"no application", std::nullopt, std::nullopt, "cathy, Cathie and teh"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_learned_corrections(*db, c.app, c.profile, "cathy, Cathie and teh"), c.out) << c.name;
}

// With the table dropped the corrections cannot be read, and the text must come back unchanged
// rather than the call failing.
TEST_F(CorrectionsStep, UnreadableCorrectionsLeaveTheText) {
  testing::exec(*db, "DROP TABLE corrections");
  EXPECT_EQ(apply_learned_corrections(*db, AppContext{"editor", "Editor", {}}, std::nullopt, "cathy"),
            "cathy");
}

}  // namespace
}  // namespace velmora
