/*
 * Tests the snippet store and the snippet page-JSON codec on the DbTest database, which holds four
 * snippets at the start of each test, among them the triggers 'insert date' and 'insert time'.
 * Saving validates the trigger and then the expansion, and then checks the lowercased, trimmed
 * trigger for a clash. It inserts when the id is zero or negative and otherwise updates by id.
 * Reading a snippet from a page, alone or inside a bridge message and command arguments, is
 * checked for exact error texts.
 */
#include "db/snippets.h"

#include <gtest/gtest.h>

#include "db/page_json.h"
#include "db_fixture.h"
#include "shell/bridge.h"
#include "shell/command_args.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;
using testing::query_i64;

class SnippetsTest : public DbTest {
 protected:
  // Finds a snippet by id through all_snippets, so each check sees the stored row as the list
  // returns it; a missing id is recorded as a test failure and gives a default row.
  SnippetRow stored(std::int64_t id) {
    auto all = all_snippets(*db);
    EXPECT_TRUE(all) << all.error();
    for (const auto& row : *all)
      if (row.id == id) return row;
    ADD_FAILURE() << "no snippet " << id;
    return {};
  }
};

TEST_F(SnippetsTest, ValidationComesFirstInItsOrder) {
  const struct {
    SnippetRow snippet;
    std::string_view error;
  } cases[] = {
      {{0, " \t\u3000", "", false, 0}, "Snippet trigger cannot be empty"},
      {{7, "", "x", false, 0}, "Snippet trigger cannot be empty"},
      {{0, "hello", "", false, 0}, "Snippet expansion cannot be empty"},
      {{0, "  Insert Date  ", "x", false, 0}, "A snippet with trigger 'insert date' already exists"},
  };
  for (const auto& c : cases) {
    auto saved = upsert_snippet(*db, c.snippet, 1);
    ASSERT_FALSE(saved) << c.snippet.trigger;
    EXPECT_EQ(saved.error(), c.error);
  }
  // All four refusals leave only the four starting snippets in the table.
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM snippets"), 4);
}

TEST_F(SnippetsTest, NewSnippetsAreNormalisedAndTakeTheCallersTime) {
  // Both 0 and a negative id mean a new snippet.
  for (std::int64_t id : {0, -5}) {
    const std::string trigger = fmt::format(" \u00DCber {} ", id);  // capital U with diaeresis
    // The expansion "   " is accepted as given, so the empty check on expansions does not trim.
    // The row's created_at of 999 is replaced by the caller's time, 1234.
    auto saved = upsert_snippet(*db, SnippetRow{id, trigger, "   ", true, 999}, 1234);
    ASSERT_TRUE(saved) << saved.error();
    // New ids come after the four starting rows.
    EXPECT_GT(*saved, 4);
    EXPECT_EQ(stored(*saved), (SnippetRow{*saved, fmt::format("\u00FCber {}", id), "   ", true, 1234}));
  }
}

TEST_F(SnippetsTest, UpdatesKeepCreatedAtAndRefuseAnotherSnippetsTrigger) {
  auto id = upsert_snippet(*db, SnippetRow{0, "greet", "hi", false, 0}, 50);
  ASSERT_TRUE(id);

  // Its own trigger is no clash.
  auto same = upsert_snippet(*db, SnippetRow{*id, "GREET", "hello", true, 777}, 60);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, *id);
  EXPECT_EQ(stored(*id), (SnippetRow{*id, "greet", "hello", true, 50}));

  auto clash = upsert_snippet(*db, SnippetRow{*id, "insert time", "x", false, 0}, 60);
  ASSERT_FALSE(clash);
  // An update that clashes reports a different message from an insert that clashes, and the stored
  // trigger stays unchanged.
  EXPECT_EQ(clash.error(), "Another snippet already uses the trigger 'insert time'");
  EXPECT_EQ(stored(*id).trigger, "greet");
}

TEST_F(SnippetsTest, UpdatingAVanishedIdChangesNothingAndReturnsTheId) {
  // Id 4242 has no row, so nothing is updated or inserted, yet the call returns the id it was
  // given.
  auto saved = upsert_snippet(*db, SnippetRow{4242, "ghost", "boo", false, 0}, 1);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, 4242);
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM snippets"), 4);
}

TEST_F(SnippetsTest, ListIsOrderedIgnoringAsciiCase) {
  exec(*db,
       "DELETE FROM snippets;"
       "INSERT INTO snippets (trigger, expansion, created_at) VALUES ('b', 'x', 1), ('A', 'x', 1), ('a2', "
       "'x', 1), "
       "('_', 'x', 1)");
  auto all = all_snippets(*db);
  ASSERT_TRUE(all);
  std::vector<std::string> triggers;
  for (const auto& row : *all) triggers.push_back(row.trigger);
  // NOCASE folds A-Z to lower case, so '_' (0x5F) comes before every letter.
  EXPECT_EQ(triggers, (std::vector<std::string>{"_", "A", "a2", "b"}));

  // An empty table gives an empty list, not an error.
  exec(*db, "DELETE FROM snippets");
  all = all_snippets(*db);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(SnippetsTest, RemovingAMissingIdSucceeds) {
  EXPECT_TRUE(remove_snippet(*db, 999));
  // Id 1 is one of the starting rows, so only this call deletes a row: four becomes three.
  EXPECT_TRUE(remove_snippet(*db, 1));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM snippets"), 3);
}

TEST(SnippetJson, PageFormIsCompactInFieldOrder) {
  // The expansion holds a newline and quotes, so the dump must escape them without adding any
  // whitespace.
  const std::vector<SnippetRow> rows = {{3, "sig", "Best,\n\"me\"", true, 17}, {4, "b", "c", false, 0}};
  EXPECT_EQ(json_dump(page_json_list(rows)),
            R"([{"id":3,"trigger":"sig","expansion":"Best,\n\"me\"","is_dynamic":true,"created_at":17},)"
            R"({"id":4,"trigger":"b","expansion":"c","is_dynamic":false,"created_at":0}])");
}

TEST(SnippetJson, PageReader) {
  const struct {
    std::string_view json;
    std::string_view error;  // empty: read as `row`
    SnippetRow row;
  } cases[] = {
      {R"({"trigger":"t","expansion":"e","is_dynamic":true})", "", {0, "t", "e", true, 0}},
      {R"({"id":5,"trigger":"t","expansion":"e","is_dynamic":false,"created_at":9,"extra":[1]})",
       "",
       {5, "t", "e", false, 9}},
      {R"({"expansion":"e","is_dynamic":true})", "missing field `trigger`", {}},
      {R"({"trigger":"t","is_dynamic":true})", "missing field `expansion`", {}},
      {R"({"trigger":"t","expansion":"e"})", "missing field `is_dynamic`", {}},
      {R"({"id":null,"trigger":"t","expansion":"e","is_dynamic":true})",
       "invalid type: null, expected i64",
       {}},
      {R"({"id":1.0,"trigger":"t","expansion":"e","is_dynamic":true})",
       "invalid type: floating point `1.0`, expected i64",
       {}},
      {R"({"id":1e2,"trigger":"t","expansion":"e","is_dynamic":true})",
       "invalid type: floating point `100.0`, expected i64",
       {}},
      {R"({"id":9223372036854775808,"trigger":"t","expansion":"e","is_dynamic":true})",
       "invalid value: integer `9223372036854775808`, expected i64",
       {}},
      {R"({"trigger":"t","expansion":"e","is_dynamic":1})",
       "invalid type: integer `1`, expected a boolean",
       {}},
      {R"({"trigger":null,"expansion":"e","is_dynamic":true})", "invalid type: null, expected a string", {}},
      {R"("snippet")", "invalid type: string \"snippet\", expected struct SnippetRow", {}},
      {R"(null)", "invalid type: null, expected struct SnippetRow", {}},
  };
  for (const auto& c : cases) {
    auto read = snippet_row_from_page(Json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, c.row) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

// The page's message read as the program reads it: the shell's bridge, then
// the dispatcher's argument reader.
TEST(SnippetJson, CommandArgumentRefusalsCarryTheInvalidArgsPrefix) {
  const struct {
    std::string_view args;
    std::string_view error;
  } cases[] = {
      {R"({"snippet":{"trigger":"t","expansion":"e"}})",
       "invalid args `snippet` for command `save_snippet`: missing field `is_dynamic`"},
      {R"({"snippet":{"trigger":"t","trigger":"u","expansion":"e","is_dynamic":true}})",
       "invalid args `snippet` for command `save_snippet`: duplicate field `trigger`"},
      {R"({"snippet":{"trigger":"t","expansion":"e","is_dynamic":true,"x":[{"k":1,"k":2}]}})",
       "invalid args `snippet` for command `save_snippet`: duplicate field `k`"},
      {R"({"snippet":"t"})",
       "invalid args `snippet` for command `save_snippet`: invalid type: string \"t\", expected struct "
       "SnippetRow"},
  };
  // Each case is wrapped in a full invoke message with request id 4, so it passes through
  // bridge::parse_request as a page message would.
  for (const auto& c : cases) {
    const std::string message = std::string(R"({"kind":"invoke","name":"save_snippet","args":)") +
                                std::string(c.args) + R"(,"id":4})";
    const auto request = bridge::parse_request(message);
    // If the request is neither refused nor an invoke, read keeps this error and the text check
    // fails.
    Result<SnippetRow> read = Error{"not a command call"};
    // Whether the bridge refuses the message or CommandArgs refuses the snippet argument, the text
    // must be the same prefixed one. A bridge refusal must also keep the request id.
    if (const auto* refused = std::get_if<bridge::ParseError>(&request)) {
      EXPECT_EQ(refused->id, 4) << c.args;
      read = Error{refused->message};
    } else if (const auto* invoke = std::get_if<bridge::Invoke>(&std::get<bridge::Request>(request))) {
      const CommandPayload payload = invoke->args;
      read = CommandArgs(invoke->name, payload).record<SnippetRow>("snippet", snippet_row_from_page);
    }
    ASSERT_FALSE(read) << c.args;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora
