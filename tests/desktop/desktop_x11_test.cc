// The clipboard and key backends against a real X server, with xclip as the
// other program and the GTK entry fixture as the focused application. Run
// under scripts/with-x11.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/clipboard_insertion.h"
#include "desktop/fixture_process.h"
#include "desktop/foreground.h"
#include "desktop/key_synthesizer.h"
#include "desktop/text_clipboard.h"

// Last: Xlib's macros (None, Bool, ...) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora {
namespace {

using test::FixtureProcess;
using test::run_shell;
using namespace std::chrono_literals;

// What any other program sees when it pastes.
std::optional<std::string> others_see() { return run_shell("xclip -selection clipboard -o 2>/dev/null"); }

void copy_elsewhere(const std::string& text, const std::string& target = "UTF8_STRING") {
  ASSERT_TRUE(run_shell("xclip -selection clipboard -t " + target + " -i >/dev/null 2>&1", text));
  // xclip takes the selection in its background child.
  for (int i = 0; i < 200 && run_shell("xclip -selection clipboard -o -t " + target + " 2>/dev/null") != text;
       ++i)
    std::this_thread::sleep_for(10ms);
}

std::unique_ptr<TextClipboard> open_clipboard() {
  auto clipboard = make_x11_clipboard();
  EXPECT_TRUE(clipboard.ok()) << clipboard.error();
  return std::move(*clipboard);
}

// What a middle click would paste.
std::optional<std::string> others_see_selected() {
  return run_shell("xclip -selection primary -o 2>/dev/null");
}

std::unique_ptr<ForegroundWindowQuery> open_query() {
  auto query = make_x11_foreground_query();
  EXPECT_TRUE(query.ok()) << query.error();
  return std::move(*query);
}

// The window in front once it is the one of process `pid`.
std::optional<ForegroundWindow> wait_for_front(ForegroundWindowQuery& query, pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto window = query.foreground_window();
    if (window && window->owner.pid == pid) return std::move(*window);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The keys a fixture started with --report-keys reports up to an F5 typed now.
std::vector<std::string> keys_until_marker(FixtureProcess& fixture) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {"no display"};
  const KeyCode f5 = XKeysymToKeycode(display, XK_F5);
  XTestFakeKeyEvent(display, f5, True, CurrentTime);
  XTestFakeKeyEvent(display, f5, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  std::vector<std::string> keys;
  while (auto line = fixture.next_line()) {
    if (line->starts_with("key ")) keys.push_back(*line);
    if (*line == "key F5") break;
  }
  return keys;
}

FixtureProcess start_fixture(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{VELMORA_ENTRY_FIXTURE};
  args.insert(args.end(), extra.begin(), extra.end());
  return FixtureProcess(args);
}

TEST(X11Clipboard, TextRoundTripsWithAnotherProgram) {
  auto clipboard = open_clipboard();
  const std::string text = "na\xc3\xafve \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\n  two lines ";
  ASSERT_TRUE(clipboard->place_text(text).ok());
  EXPECT_TRUE(clipboard->holds_placed_text());
  EXPECT_EQ(clipboard->read_text().value_or("?"), text);
  EXPECT_EQ(clipboard->placed_text_fetches(), 0u);
  EXPECT_EQ(others_see(), text);
  EXPECT_GE(clipboard->placed_text_fetches(), 1u);

  copy_elsewhere("from xclip");
  EXPECT_FALSE(clipboard->holds_placed_text());
  EXPECT_EQ(clipboard->read_text().value_or("?"), "from xclip");
}

TEST(X11Clipboard, LargeTextsTravelInChunks) {
  auto clipboard = open_clipboard();
  std::string large;
  for (int i = 0; large.size() < 3'000'000; ++i) large += "line " + std::to_string(i) + " \xc3\xa9\n";
  ASSERT_TRUE(clipboard->place_text(large).ok());
  EXPECT_EQ(others_see(), large);

  copy_elsewhere(large + "!");
  auto read = clipboard->read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, large + "!");
}

TEST(X11Clipboard, NonTextAndEmptyClipboards) {
  auto clipboard = open_clipboard();
  copy_elsewhere("\x89PNG not really", "image/png");
  auto read = clipboard->read_text();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "the clipboard holds no text");

  ASSERT_TRUE(clipboard->place_text("mine").ok());
  ASSERT_TRUE(clipboard->empty().ok());
  EXPECT_FALSE(others_see());
  EXPECT_FALSE(clipboard->read_text().ok());

  // Emptying works on a clipboard another program owns, too.
  copy_elsewhere("theirs");
  ASSERT_TRUE(clipboard->empty().ok());
  EXPECT_FALSE(others_see());
}

TEST(X11Clipboard, ServesLatin1ToOldClients) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard->place_text("caf\xc3\xa9 \xe2\x82\xac").ok());
  EXPECT_EQ(run_shell("xclip -selection clipboard -t STRING -o"), "caf\xe9 ?");
}

TEST(XTestKeys, TypesLettersTheLayoutLacksAndReleasesHeldModifiers) {
  auto fixture = start_fixture();
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto factory = make_xtest_key_synthesizer_factory();

  // The user still holds Shift from a shortcut.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Shift_L), True, CurrentTime);
  XSync(display, False);
  {
    auto keys = factory->create();
    ASSERT_TRUE(keys.ok()) << keys.error();
    ASSERT_TRUE((*keys)->release_held_modifiers().ok());
    ASSERT_TRUE((*keys)->send_character('a', KeyDirection::Click).ok());
    ASSERT_TRUE((*keys)->send_character(U'\u0436', KeyDirection::Click).ok());  // not on a US layout
    ASSERT_TRUE((*keys)->send_character(U'\u0436', KeyDirection::Click).ok());  // reuses the mapped key
  }
  EXPECT_TRUE(fixture.wait_for("name=a\xd0\xb6\xd0\xb6"));
  char state[32];
  XQueryKeymap(display, state);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  EXPECT_FALSE(state[shift / 8] & (1 << (shift % 8)));
  XCloseDisplay(display);
}

// A shortcut's key, pressed, activates its passive grab: until the key goes
// up the whole keyboard goes to the grabbing program, so a paste sent during
// a normal-length press must wait for the release to reach the entry.
TEST(DesktopInsertion, PasteDuringAShortcutPressWaitsForTheKeyToGoUp) {
  auto fixture = start_fixture();
  ASSERT_TRUE(fixture.wait_for("ready"));
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  const KeyCode f9 = XKeysymToKeycode(grabber, XK_F9);
  XGrabKey(grabber, f9, AnyModifier, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync);
  XTestFakeKeyEvent(grabber, f9, True, CurrentTime);
  XSync(grabber, False);
  std::thread user([grabber, f9] {
    std::this_thread::sleep_for(150ms);  // how long a person holds a key
    XTestFakeKeyEvent(grabber, f9, False, CurrentTime);
    XSync(grabber, False);
  });

  auto clipboard = open_clipboard();
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock);
  ASSERT_TRUE(inserter.paste_via_clipboard("after the shortcut").ok());
  user.join();
  EXPECT_TRUE(fixture.wait_for("name=after the shortcut"));
  inserter.wait_until_idle();
  XCloseDisplay(grabber);
}

TEST(XTestKeys, DroppingTheSynthesizerReleasesHeldKeys) {
  auto factory = make_xtest_key_synthesizer_factory();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  char state[32];
  {
    auto keys = factory->create();
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE((*keys)->send_key(NamedKey::Control, KeyDirection::Press).ok());
    XQueryKeymap(display, state);
    EXPECT_TRUE(state[control / 8] & (1 << (control % 8)));
  }
  XQueryKeymap(display, state);
  EXPECT_FALSE(state[control / 8] & (1 << (control % 8)));
  XCloseDisplay(display);
}

TEST(DesktopInsertion, PasteLandsInTheFocusedEntryAndTheClipboardComesBack) {
  auto fixture = start_fixture();
  ASSERT_TRUE(fixture.wait_for("ready"));
  copy_elsewhere("the user's text");
  auto clipboard = open_clipboard();
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock);

  ASSERT_TRUE(inserter.paste_via_clipboard("dictated words").ok());
  EXPECT_TRUE(fixture.wait_for("name=dictated words"));
  inserter.wait_until_idle();
  EXPECT_EQ(others_see(), "the user's text");
}

TEST(DesktopInsertion, PasteIntoAClipboardWithoutTextLeavesItEmpty) {
  auto fixture = start_fixture();
  ASSERT_TRUE(fixture.wait_for("ready"));
  copy_elsewhere("\x89PNG", "image/png");
  auto clipboard = open_clipboard();
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock);

  ASSERT_TRUE(inserter.paste_via_clipboard("hello").ok());
  EXPECT_TRUE(fixture.wait_for("name=hello"));
  inserter.wait_until_idle();
  EXPECT_FALSE(others_see());
  EXPECT_FALSE(clipboard->read_text().ok());
}

TEST(DesktopInsertion, SelectionIsCapturedAndTheClipboardComesBack) {
  auto fixture = start_fixture({"--text", "pick these words ", "--select"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  copy_elsewhere("the user's text");
  auto clipboard = open_clipboard();
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock);

  auto selection = inserter.capture_selection();
  ASSERT_TRUE(selection.ok()) << selection.error();
  EXPECT_EQ(*selection, "pick these words ");
  EXPECT_EQ(others_see(), "the user's text");
}

TEST(DesktopInsertion, NothingSelectedCapturesNothing) {
  auto fixture = start_fixture({"--text", "unselected"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto clipboard = open_clipboard();
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock);

  auto selection = inserter.capture_selection();
  ASSERT_TRUE(selection.ok()) << selection.error();
  EXPECT_EQ(*selection, std::nullopt);
  EXPECT_FALSE(others_see());  // it held no text before
}

TEST(X11Clipboard, SelectionRoundTripsWithAnotherProgram) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard->place_selection("selected \xc3\xa9").ok());
  EXPECT_TRUE(clipboard->holds_placed_selection());
  EXPECT_FALSE(clipboard->holds_placed_text());
  EXPECT_EQ(others_see_selected(), "selected \xc3\xa9");
  EXPECT_GE(clipboard->placed_text_fetches(), 1u);
  EXPECT_EQ(clipboard->read_selection().value_or("?"), "selected \xc3\xa9");
  EXPECT_FALSE(others_see()) << "the clipboard is another selection";

  ASSERT_TRUE(clipboard->empty_selection().ok());
  EXPECT_FALSE(clipboard->holds_placed_selection());
  EXPECT_FALSE(others_see_selected());
}

// A GTK entry holds its selection through a hidden window of the toolkit's:
// it counts for the entry's application, not for another one.
TEST(X11Clipboard, SelectionCountsOnlyForTheApplicationHoldingIt) {
  auto fixture = start_fixture({"--text", "pick these words ", "--select"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto query = open_query();
  auto front = wait_for_front(*query, fixture.pid());
  ASSERT_TRUE(front);
  EXPECT_EQ(front->class_instance, "entry_fixture");
  EXPECT_NE(front->owner.client, 0u);
  auto clipboard = open_clipboard();

  auto selected = clipboard->read_selection_of(front->owner);
  ASSERT_TRUE(selected.ok()) << selected.error();
  EXPECT_EQ(*selected, "pick these words ");
  // Matched by the client alone, and by the process alone.
  EXPECT_EQ(clipboard->read_selection_of({.pid = 0, .client = front->owner.client}).value_or("?"),
            "pick these words ");
  EXPECT_EQ(clipboard->read_selection_of({.pid = front->owner.pid, .client = 1}).value_or("?"),
            "pick these words ");

  auto elsewhere = clipboard->read_selection_of({.pid = getpid(), .client = 1});
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), "another application holds the selection");

  // Once another program selects, the entry's selection is gone.
  ASSERT_TRUE(run_shell("xclip -selection primary -i >/dev/null 2>&1", "xclip's"));
  for (int i = 0; i < 200 && others_see_selected() != "xclip's"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(clipboard->read_selection_of(front->owner).ok());
  // Ours does not count for the entry either.
  ASSERT_TRUE(clipboard->place_selection("velmora's").ok());
  EXPECT_FALSE(clipboard->read_selection_of(front->owner).ok());
}

TEST(DesktopInsertion, SelectionIsReadWithNoKeyAndTheClipboardUntouched) {
  auto fixture = start_fixture({"--text", "pick these words ", "--select", "--report-keys"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto query = open_query();
  ASSERT_TRUE(wait_for_front(*query, fixture.pid()));
  copy_elsewhere("the user's text");
  auto clipboard = open_clipboard();
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock, query.get());

  auto selection = inserter.capture_selection();
  ASSERT_TRUE(selection.ok()) << selection.error();
  EXPECT_EQ(*selection, "pick these words ");
  EXPECT_FALSE(clipboard->holds_placed_text()) << "the clipboard was taken";
  EXPECT_EQ(others_see(), "the user's text");
  // A key typed now is the first the entry sees.
  EXPECT_EQ(keys_until_marker(fixture), std::vector<std::string>{"key F5"});
}

// A window whose class is a terminal's gets the terminal's chord, never Ctrl+V.
TEST(DesktopInsertion, PasteIntoATerminalClassWindowUsesItsChord) {
  auto fixture = start_fixture({"--report-keys", "--wm-class", "gnome-terminal-server", "Gnome-terminal"});
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto query = open_query();
  auto front = wait_for_front(*query, fixture.pid());
  ASSERT_TRUE(front);
  EXPECT_EQ(front->class_name, "Gnome-terminal");
  auto clipboard = open_clipboard();
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock, query.get());

  ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
  std::vector<std::string> pressed;
  while (auto line = fixture.next_line(2s)) {
    if (line->starts_with("key ")) pressed.push_back(*line);
    if (*line == "key ctrl+shift+V") break;
  }
  EXPECT_EQ(pressed, (std::vector<std::string>{"key Control_L", "key ctrl+Shift_L", "key ctrl+shift+V"}));
  inserter.wait_until_idle();
}

}  // namespace
}  // namespace velmora
