// The foreground query and the accessibility helper process against a real
// desktop: Xvfb, openbox and the accessibility bus of scripts/with-x11, with
// the GTK entry fixture in front.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "desktop/accessibility.h"
#include "desktop/accessibility_protocol.h"
#include "desktop/fixture_process.h"
#include "desktop/foreground.h"

namespace velmora {
namespace {

using test::FixtureProcess;
using test::run_shell;
using namespace std::chrono_literals;

std::unique_ptr<AccessibilityReader> make_reader(AccessibilityClientOptions options = {}) {
  return make_accessibility_client(VELMORA_A11Y_HELPER, std::move(options));
}

// The fixture registers with the accessibility bus as it starts.
std::optional<FocusedField> wait_for_field(AccessibilityReader& reader) {
  std::optional<FocusedField> field;
  for (int i = 0; i < 100 && !field; ++i) {
    field = focused_field_info(reader);
    if (!field) std::this_thread::sleep_for(50ms);
  }
  return field;
}

// The helper processes this test started (their names are cut to 15 characters).
std::vector<pid_t> helper_pids() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid;
    while (children >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "velmora-a11y-he") pids.push_back(pid);
    }
  }
  return pids;
}

// The accessibility bus's status property, as any program on the session reads it.
std::string status_property(const std::string& name) {
  return run_shell(
             "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
             "org.freedesktop.DBus.Properties.Get org.a11y.Status " +
             name + " 2>&1")
      .value_or("failed");
}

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

// Whether the helper follows focus events (started before the fixture) or has
// to search the active window (started after), it finds the same element.
class AtspiFocus : public ::testing::TestWithParam<bool> {};

TEST_P(AtspiFocus, ReadsTheFocusedEntryButNeverThePassword) {
  const bool reader_first = GetParam();
  std::unique_ptr<AccessibilityReader> reader;
  if (reader_first) reader = make_reader();
  auto fixture = start_fixture({"--text", "Ada Lovelace "});
  ASSERT_TRUE(fixture.wait_for("ready"));
  if (!reader_first) reader = make_reader();

  auto field = wait_for_field(*reader);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->name, "Full name");
  EXPECT_EQ(field->help_text, "Given and family name");
  EXPECT_EQ(field->control_type, "text");  // GTK 3 entries have the AT-SPI role "text"
  EXPECT_FALSE(field->is_password);
  auto text = read_focused_element_text(*reader);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "Ada Lovelace ");
  ASSERT_TRUE(text->element);
  auto again = read_focused_element_text(*reader);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->element, text->element) << "one element, named alike from read to read";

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
  auto hidden = read_focused_element_text(*reader);
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  EXPECT_EQ(hidden->text, std::nullopt);
  EXPECT_TRUE(hidden->element);
  EXPECT_NE(hidden->element, text->element);
}

INSTANTIATE_TEST_SUITE_P(ReaderMadeBeforeOrAfter, AtspiFocus, ::testing::Bool());

TEST(AtspiFocusNone, NothingFocusedIsAnError) {
  auto reader = make_reader();
  EXPECT_EQ(focused_field_info(*reader), std::nullopt);
  auto text = read_focused_text(*reader);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "AT-SPI focused element failed: no element has the focus");
}

// libatspi is used in the helper only: velmora's own process never loads it.
TEST(AtspiHelper, ThisProcessNeverLoadsLibatspi) {
  auto reader = make_reader();
  auto fixture = start_fixture({"--text", "x"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  ASSERT_TRUE(wait_for_field(*reader));
  std::ifstream maps("/proc/self/maps");
  std::stringstream mapped;
  mapped << maps.rdbuf();
  EXPECT_EQ(mapped.str().find("libatspi"), std::string::npos);
}

// A GTK entry labelled Email, as form-aware dictation meets it.
TEST(AtspiHelper, NamesAnEntryByItsLabel) {
  auto reader = make_reader();
  auto fixture = start_fixture({"--label", "_Email"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto field = wait_for_field(*reader);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->name, "Email");
  EXPECT_EQ(field_descriptor(*field), "email given and family name  text");
}

// The entry's own account of its selection: what is selected, nothing, and
// never the password's text.
TEST(AtspiHelper, TellsWhatIsSelectedInTheFocusedEntry) {
  auto reader = make_reader();
  auto fixture = start_fixture({"--text", "Ada Lovelace"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  ASSERT_TRUE(wait_for_field(*reader));
  const auto selection_until = [&](auto done) {
    std::optional<FocusedSelection> told;
    for (int i = 0; i < 100; ++i) {
      told = reader->focused_element_selection();
      if (told && done(*told)) break;
      std::this_thread::sleep_for(20ms);
    }
    return told;
  };

  auto nothing = selection_until([](const FocusedSelection&) { return true; });
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->pid, fixture.pid());
  EXPECT_EQ(nothing->text, std::nullopt);

  fixture.send("select");
  auto selected = selection_until([](const FocusedSelection& s) { return s.text.has_value(); });
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->pid, fixture.pid());
  EXPECT_EQ(selected->text, "Ada Lovelace");

  fixture.send("focus secret");
  ASSERT_TRUE(fixture.wait_for("focused secret"));
  fixture.send("select");
  auto secret = selection_until([](const FocusedSelection& s) { return !s.text.has_value(); });
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->text, std::nullopt);
}

// A selection longer than an answer holds is told cut, never inside a
// character, rather than not at all.
TEST(AtspiHelper, TellsALongSelectionCutToAnAnswersText) {
  std::string text;
  while (utf8_length(text) < kMaxHelperTextChars + 500) text += "caf\u00E9 ";
  auto reader = make_reader();
  auto fixture = start_fixture({"--text", text, "--select"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  ASSERT_TRUE(wait_for_field(*reader));
  std::optional<FocusedSelection> told;
  for (int i = 0; i < 100 && !(told && told->text); ++i) {
    told = reader->focused_element_selection();
    if (!(told && told->text)) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(told && told->text);
  EXPECT_EQ(*told->text, cut_to_chars(text, kMaxHelperTextChars));
}

// Reads until the status property `name` reads `value` (every read tells the
// helper the setting again); whether it came to that.
bool reads_until(AccessibilityReader& reader, const std::string& name, const std::string& value) {
  for (int i = 0; i < 20; ++i) {
    (void)reader.focused_element_texts(10);
    if (status_property(name) == value) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// While form-aware dictation is on, the desktop is told an assistive
// technology is at work; it is put back when that ends or velmora does, also
// when the helper that turned it on was killed meanwhile.
TEST(AtspiHelper, AnnouncesAnAssistiveTechnologyOnlyWhileAsked) {
  ASSERT_EQ(status_property("IsEnabled"), "(<false>,)\n");
  std::atomic<bool> form_aware{true};
  auto reader = make_reader({.announce = [&] { return form_aware.load(); }});
  EXPECT_EQ(reader->focused_element_properties(), std::nullopt);
  EXPECT_TRUE(reads_until(*reader, "IsEnabled", "(<true>,)\n"));
  EXPECT_EQ(status_property("ScreenReaderEnabled"), "(<false>,)\n") << "velmora is no screen reader";

  form_aware = false;
  EXPECT_TRUE(reads_until(*reader, "IsEnabled", "(<false>,)\n"));

  form_aware = true;
  EXPECT_TRUE(reads_until(*reader, "IsEnabled", "(<true>,)\n"));
  const auto helpers = helper_pids();
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
  // A fresh helper takes over what the killed one turned on.
  for (int i = 0; i < 50 && (helper_pids().empty() || helper_pids()[0] == helpers[0]); ++i)
    std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) {
    auto texts = reader->focused_element_texts(10);
    if (texts.ok() ||
        texts.error() != "AT-SPI focused element failed: the application did not answer in time")
      break;
  }
  EXPECT_EQ(status_property("IsEnabled"), "(<true>,)\n");
  reader.reset();
  EXPECT_EQ(status_property("IsEnabled"), "(<false>,)\n");
}

TEST(AtspiHelper, LeavesAStatusItDidNotSetAlone) {
  ASSERT_TRUE(
      run_shell("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>'"));
  auto reader = make_reader({.announce = [] { return true; }});
  (void)reader->focused_element_texts(10);
  reader.reset();
  EXPECT_EQ(status_property("IsEnabled"), "(<true>,)\n");
}

}  // namespace
}  // namespace velmora
