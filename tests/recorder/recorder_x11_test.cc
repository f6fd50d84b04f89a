// The foreground and accessibility backends against a real desktop: Xvfb,
// openbox and the accessibility bus of scripts/with-x11, with the GTK entry
// fixture in front.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/fixture_process.h"
#include "desktop/accessibility.h"
#include "desktop/foreground.h"

namespace velmora {
namespace {

using test::FixtureProcess;
using namespace std::chrono_literals;

FixtureProcess start_fixture(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{VELMORA_ENTRY_FIXTURE};
  args.insert(args.end(), extra.begin(), extra.end());
  return FixtureProcess(args);
}

std::unique_ptr<ForegroundWindowQuery> open_query() {
  auto query = make_x11_foreground_query();
  EXPECT_TRUE(query.ok()) << query.error();
  return std::move(*query);
}

// The window manager marks the window active a moment after it is mapped.
std::optional<AppContext> wait_for_app(ForegroundWindowQuery& query, const std::string& app_id) {
  std::optional<AppContext> context;
  for (int i = 0; i < 200; ++i) {
    context = active_app_context(query);
    if (context && context->app_id == app_id) break;
    std::this_thread::sleep_for(20ms);
  }
  return context;
}

TEST(X11Foreground, NamesTheFixturesProcess) {
  auto query = open_query();
  EXPECT_EQ(active_app_context(*query), std::nullopt) << "nothing is in front yet";

  auto fixture = start_fixture();
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto context = wait_for_app(*query, "entry_fixture");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->app_id, "entry_fixture");
  EXPECT_EQ(context->app_name, "Entry_fixture");  // the window's WM_CLASS
  EXPECT_EQ(context->title, "Entry Fixture");

  auto window = query->foreground_window();
  ASSERT_TRUE(window.ok());
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(VELMORA_ENTRY_FIXTURE, resolved), nullptr);
  EXPECT_EQ(window->process_path, resolved);
}

// Whether the reader follows focus events (made before the fixture) or has to
// search the active window (made after), it finds the same element.
class AtspiFocus : public ::testing::TestWithParam<bool> {};

TEST_P(AtspiFocus, ReadsTheFocusedEntryButNeverThePassword) {
  const bool reader_first = GetParam();
  std::unique_ptr<AccessibilityReader> reader;
  if (reader_first) reader = make_atspi_reader();
  auto fixture = start_fixture({"--text", "Ada Lovelace "});
  ASSERT_TRUE(fixture.wait_for("ready"));
  if (!reader_first) reader = make_atspi_reader();

  std::optional<FocusedField> field;
  for (int i = 0; i < 100 && !field; ++i) {  // the fixture registers with the bus as it starts
    field = focused_field_info(*reader);
    if (!field) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(field);
  EXPECT_EQ(field->name, "Full name");
  EXPECT_EQ(field->help_text, "Given and family name");
  EXPECT_EQ(field->control_type, "text");  // GTK 3 entries have the AT-SPI role "text"
  EXPECT_FALSE(field->is_password);
  auto text = read_focused_text(*reader);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Ada Lovelace ");

  fixture.send("focus secret");
  ASSERT_TRUE(fixture.wait_for("focused secret"));
  std::optional<FocusedField> secret;
  for (int i = 0; i < 100; ++i) {
    secret = focused_field_info(*reader);
    if (secret && secret->is_password) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->is_password);
  EXPECT_EQ(secret->name, "Secret");
  auto hidden = read_focused_text(*reader);
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  EXPECT_EQ(*hidden, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(ReaderMadeBeforeOrAfter, AtspiFocus, ::testing::Bool());

TEST(AtspiFocusNone, NothingFocusedIsAnError) {
  auto reader = make_atspi_reader();
  EXPECT_EQ(focused_field_info(*reader), std::nullopt);
  auto text = read_focused_text(*reader);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "AT-SPI focused element failed: no element has the focus");
}

}  // namespace
}  // namespace velmora
