/*
 * Checks how the focus module turns what the foreground window and accessibility doubles report
 * into an app context, a file stem, a browser check, field info, a field descriptor and the
 * focused text. Most tests are tables, with one fresh double per case, so no case sees another's
 * answers. The fake reader also records the max_text_chars each read asked for.
 */
#include <gtest/gtest.h>

#include "desktop/accessibility.h"
#include "desktop/fake_focus.h"
#include "desktop/foreground.h"

namespace velmora {
namespace {

// The table shows the rules. The id is the lower-cased file stem of the path, or the lower-cased
// name when there is no stem. The display name falls back to the id, an empty title becomes none,
// and a path without a stem or name gives "unknown". For example, "/opt/tools/My.Tool.EXE" gives
// the stem "My.Tool", so both the id and the name are "my.tool".
TEST(ActiveAppContext, DerivesTheApplicationId) {
  const struct {
    std::string path, name, title;
    std::optional<AppContext> expected;
  } cases[] = {
      {"/usr/bin/notepad.exe", "Notepad", "a.txt - Notepad",
       AppContext{"notepad", "Notepad", "a.txt - Notepad"}},
      {"/opt/tools/My.Tool.EXE", "", "", AppContext{"my.tool", "my.tool", std::nullopt}},
      {"", "Foo Bar", "t", AppContext{"foo bar", "Foo Bar", "t"}},
      {"", "", "t", std::nullopt},
      {"/usr/lib/..", "", "", AppContext{"unknown", "unknown", std::nullopt}},
      {"/usr/lib/..", "Gedit", "", AppContext{"gedit", "Gedit", std::nullopt}},
      {"/usr/bin/", "", "", AppContext{"unknown", "unknown", std::nullopt}},
      {"/home/u/.hidden", "", "", AppContext{".hidden", ".hidden", std::nullopt}},
      {"/usr/bin/firefox-esr", "Firefox-esr", "Page", AppContext{"firefox-esr", "Firefox-esr", "Page"}},
      // Full Unicode lower-casing, not just A to Z.
      {"/opt/\xc3\x84RGER.bin", "", "", AppContext{"\xc3\xa4rger", "\xc3\xa4rger", std::nullopt}},
      {"", "\xc4\xb0STANBUL", "", AppContext{"i\xcc\x87stanbul", "\xc4\xb0STANBUL", std::nullopt}},
      // A stem that is not UTF-8 falls back to the application name.
      {"/opt/bad\xff.exe", "Bad App", "", AppContext{"bad app", "Bad App", std::nullopt}},
      {"/opt/bad\xff.exe", "", "", AppContext{"unknown", "unknown", std::nullopt}},
  };
  // A fresh query for each case, so no case inherits a window set by another.
  for (const auto& c : cases) {
    FakeForegroundWindowQuery query;
    query.set(ForegroundWindow{c.title, c.path, c.name});
    EXPECT_EQ(active_app_context(query), c.expected) << "path '" << c.path << "' name '" << c.name << "'";
  }
}

// A failed foreground query yields no context rather than an error.
TEST(ActiveAppContext, NothingWithoutAForegroundWindow) {
  FakeForegroundWindowQuery query;
  query.set(Error{"no window is in front"});
  EXPECT_EQ(active_app_context(query), std::nullopt);
}

// Per the table, ".", "..", and empty paths have no stem. A leading dot alone is not an extension
// ("/x/.bashrc"), and only the last extension goes ("a.tar.gz" gives "a.tar", "/x/..." gives
// "..").
TEST(FileStem, LastComponentWithoutItsLastExtension) {
  const struct {
    std::string_view path;
    std::optional<std::string> stem;
  } cases[] = {
      {"/usr/bin/gedit", "gedit"}, {"a.tar.gz", "a.tar"}, {"/x/.bashrc", ".bashrc"}, {"/x/..", std::nullopt},
      {"/x/.", std::nullopt},      {"", std::nullopt},    {"/x/name.", "name"},      {"/x/...", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
}

// Matching is exact and case-sensitive, with no trimming and no ".exe" stripping.
TEST(IsBrowserApp, ExactMatchesOnly) {
  for (const char* yes :
       {"chrome", "msedge", "company.thebrowser.browser", "firefox", "arc", "vivaldi",
        "com.operasoftware.opera", "org.mozilla.firefox", "chromium", "chromium-browser", "google-chrome",
        "firefox-esr", "vivaldi-bin", "brave-browser", "microsoft-edge", "opera"})
    EXPECT_TRUE(is_browser_app(yes)) << yes;
  for (const char* no :
       {"Chrome", " chrome", "chrome ", "chromiumx", "firefox-esr ", "Chromium", "", "msedge.exe"})
    EXPECT_FALSE(is_browser_app(no)) << no;
}

TEST(FocusedFieldInfo, EditControlsWithFallbacks) {
  FakeAccessibilityReader reader;
  // The reader's default properties are empty, which counts as nothing focused.
  EXPECT_EQ(focused_field_info(reader), std::nullopt) << "nothing focused";

  reader.set_properties(FocusedElementProperties{false, "Search", "", "", "", "combo box", false});
  EXPECT_EQ(focused_field_info(reader), std::nullopt) << "not an edit control";

  reader.set_properties(
      FocusedElementProperties{true, "Email", "Your address", "email-1", "form-control", "entry", false});
  EXPECT_EQ(focused_field_info(reader),
            (FocusedField{"Email", "Your address", "email-1", "form-control", "entry", false}));

  // Every absent text becomes an empty string, the control type falls back to "edit", and an
  // absent password flag reads as false.
  reader.set_properties(FocusedElementProperties{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt});
  EXPECT_EQ(focused_field_info(reader), (FocusedField{"", "", "", "", "edit", false}));

  reader.set_properties(FocusedElementProperties{true, "PIN", "", "", "", "password text", true});
  auto password = focused_field_info(reader);
  ASSERT_TRUE(password);
  EXPECT_TRUE(password->is_password);
}

TEST(FieldDescriptor, EmptyTextsKeepTheirPlaces) {
  // The first three texts keep their places as empty strings between single spaces. The control
  // type is lower-cased, and the fourth text ("X") does not appear.
  EXPECT_EQ(field_descriptor(FocusedField{"", "", "", "X", "Edit", false}), "   edit");
}

// Value, text and legacy text are tried in that order. The first that is not blank is returned
// untrimmed, and a password field gives no text at all.
TEST(ReadFocusedText, FirstSourceThatIsNotBlank) {
  const struct {
    const char* name;
    FocusedElementTexts texts;
    std::optional<std::string> expected;
  } cases[] = {
      {"value blank, text has a word", {false, "   ", "word ", std::nullopt}, "word "},
      {"value first", {false, " v ", "t", "l"}, " v "},
      {"legacy last", {false, std::nullopt, "\t\n", "legacy"}, "legacy"},
      {"no sources", {false, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"all blank", {false, "", " ", "\xe3\x80\x80"}, std::nullopt},
      {"password", {true, "secret", "secret", "secret"}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeAccessibilityReader reader;
    reader.set_texts(c.texts);
    auto result = read_focused_text(reader);
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
    // Each read asks the reader for at most 10,000 characters.
    EXPECT_EQ(reader.last_max_text_chars(), 10'000u);
  }
}

TEST(ReadFocusedText, TheElementComesWithTheTextAndWithoutOne) {
  FakeAccessibilityReader reader;
  reader.set_texts(FocusedElementTexts{.value = "v", .element = "app/1"});
  auto read = read_focused_element_text(reader);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->text, "v");
  EXPECT_EQ(read->element, "app/1");
  // The element id is still returned for a password field even though its text is withheld.
  reader.set_texts(FocusedElementTexts{.is_password = true, .value = "secret", .element = "app/2"});
  read = read_focused_element_text(reader);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->text, std::nullopt);
  EXPECT_EQ(read->element, "app/2");
}

// The reader's error is passed on unchanged, carrying the message accessibility_focus_error built.
TEST(ReadFocusedText, ErrorsPassThrough) {
  FakeAccessibilityReader reader;
  reader.set_texts(accessibility_focus_error("no element has the focus"));
  auto result = read_focused_text(reader);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "AT-SPI focused element failed: no element has the focus");
}

}  // namespace
}  // namespace velmora
