// The clipboard, key and raw input backends against a real X server, with
// xclip as the other program and the GTK entry fixture as the focused
// application. Run under scripts/with-x11.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "desktop/clipboard_insertion.h"
#include "desktop/fixture_process.h"
#include "desktop/foreground.h"
#include "desktop/key_synthesizer.h"
#include "desktop/raw_input.h"
#include "desktop/text_clipboard.h"
#include "desktop/x11_clients.h"
#include "support/log_lines.h"
#include "support/result_matchers.h"

// Last: Xlib's macros (None, Bool, ...) clash with gtest's names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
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

// Waits up to 5 s for `holds`; whether it came to hold.
template <typename Condition>
bool eventually(Condition holds) {
  for (int i = 0; i < 500; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

// Bytes that no compression shrinks, as in a photograph.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// The targets and their sizes, for a failure message.
std::string described(const ClipboardContent& content) {
  if (content.targets.empty()) return "the text \"" + content.text + "\"";
  std::string text;
  for (const auto& target : content.targets)
    text += target.name + " (" + target.type + ", " + std::to_string(target.format) + " bits, " +
            std::to_string(target.data.size()) + " bytes) ";
  return text;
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

// Whether a clipboard manager holds its selection.
bool clipboard_manager_runs() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const bool runs = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False)) != 0;
  XCloseDisplay(display);
  return runs;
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
  EXPECT_EQ(clipboard->placed_text_fetches_by({}), 0u);
  EXPECT_EQ(others_see(), text);
  EXPECT_GE(clipboard->placed_text_fetches_by({}), 1u);

  copy_elsewhere("from xclip");
  // The clipboard thread learns of it from the server a moment later.
  EXPECT_TRUE(eventually([&] { return !clipboard->holds_placed_text(); }));
  EXPECT_EQ(clipboard->read_text().value_or("?"), "from xclip");
}

// Fetches the clipboard's text into `window`, as a paste does; whether it came.
bool fetched_with(Display* display, Window window) {
  const Atom property = XInternAtom(display, "VELMORA_TEST_FETCH", False);
  XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False),
                    XInternAtom(display, "UTF8_STRING", False), property, window, CurrentTime);
  XFlush(display);
  XEvent event;
  for (int i = 0; i < 500; ++i) {
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event))
      return event.xselection.property == property;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A paste's fetch counts for the application of the window it asks with: its
// client or its process. A toolkit asks with a hidden window of its own.
TEST(X11Clipboard, AFetchCountsForTheApplicationThatMadeIt) {
  Display* app = XOpenDisplay(nullptr);
  Display* app_again = XOpenDisplay(nullptr);  // another connection of its process
  ASSERT_TRUE(app && app_again);
  const Window target = XCreateSimpleWindow(app, DefaultRootWindow(app), 0, 0, 1, 1, 0, 0, 0);
  const Window hidden = XCreateSimpleWindow(app, DefaultRootWindow(app), 0, 0, 1, 1, 0, 0, 0);
  const Window elsewhere = XCreateSimpleWindow(app_again, DefaultRootWindow(app_again), 0, 0, 1, 1, 0, 0, 0);
  XSync(app, False);
  XSync(app_again, False);
  const WindowOwner owner = x11_window_owner(app, target);
  ASSERT_NE(owner.client, 0u);
  ASSERT_EQ(owner.pid, getpid());
  const WindowOwner client_alone{.pid = 0, .client = owner.client};
  auto clipboard = open_clipboard();

  const struct {
    const char* name;
    std::function<bool()> fetch;
    std::uint64_t by_app, by_client, by_anyone;
  } cases[] = {
      {"the target window", [&] { return fetched_with(app, target); }, 1, 1, 1},
      {"another window of its client", [&] { return fetched_with(app, hidden); }, 1, 1, 1},
      {"another client of its process", [&] { return fetched_with(app_again, elsewhere); }, 1, 0, 1},
      {"another program", [] { return others_see() == "dictated"; }, 0, 0, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clipboard->place_text("dictated").ok());
    ASSERT_TRUE(c.fetch()) << c.name;
    EXPECT_EQ(clipboard->placed_text_fetches_by(owner), c.by_app) << c.name;
    EXPECT_EQ(clipboard->placed_text_fetches_by(client_alone), c.by_client) << c.name;
    EXPECT_EQ(clipboard->placed_text_fetches_by({}), c.by_anyone) << c.name;
  }
  XCloseDisplay(app_again);
  XCloseDisplay(app);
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
  EXPECT_THAT(clipboard->read_text(), test::FailsWith("the clipboard holds no text"));

  // Emptying works on a clipboard another program owns, too.
  copy_elsewhere("theirs");
  ASSERT_TRUE(clipboard->empty().ok());
  EXPECT_FALSE(others_see());
}

// Another program's clipboard, as a browser offers part of a page: a second
// owner of our own kind, on a connection of its own.
ClipboardContent page_content() {
  const long items[] = {1, -2, 70000};
  return {{{"text/html", "text/html", 8, "<meta charset=\"utf-8\"><p>Caf\xc3\xa9 <img src=\"p.png\"></p>"},
           {"UTF8_STRING", "UTF8_STRING", 8, "Caf\xc3\xa9"},
           {"image/png", "image/png", 8, noise(3'000'000)},  // in chunks, both ways
           {"application/x-velmora-numbers", "INTEGER", 32,
            std::string(reinterpret_cast<const char*>(items), sizeof items)}},
          {}};
}

TEST(X11Clipboard, EveryTargetIsSavedAndServedAgain) {
  auto other = open_clipboard();
  ASSERT_TRUE(other->place_content(page_content()).ok());
  auto clipboard = open_clipboard();
  auto saved = clipboard->read_content();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(*saved == page_content()) << described(*saved);

  // Taken for a paste, then put back.
  ASSERT_TRUE(clipboard->place_text("dictated").ok());
  ASSERT_TRUE(clipboard->place_content(*saved).ok());
  EXPECT_TRUE(clipboard->holds_placed_text());
  EXPECT_EQ(run_shell("xclip -selection clipboard -o -t TARGETS"),
            "TARGETS\nTIMESTAMP\ntext/html\nUTF8_STRING\nimage/png\napplication/x-velmora-numbers\n");
  for (const auto& target : page_content().targets) {
    if (target.format != 8) continue;
    EXPECT_TRUE(run_shell("xclip -selection clipboard -o -t " + target.name) == target.data) << target.name;
  }
  EXPECT_FALSE(run_shell("xclip -selection clipboard -o -t STRING 2>/dev/null")) << "the owner offered none";
  EXPECT_EQ(clipboard->read_text().value_or("?"), "Caf\xc3\xa9");
  auto again = other->read_content();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(*again == page_content()) << described(*again);
}

// xclip sends an image of more than a request in chunks.
TEST(X11Clipboard, ALargeImageOfAnotherProgramIsSavedWhole) {
  const std::string image = noise(3'000'000);
  copy_elsewhere(image, "image/png");
  auto clipboard = open_clipboard();
  auto saved = clipboard->read_content();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(*saved == (ClipboardContent{{{"image/png", "image/png", 8, image}}, {}})) << described(*saved);
  ASSERT_TRUE(clipboard->place_text("dictated").ok());
  ASSERT_TRUE(clipboard->place_content(std::move(*saved)).ok());
  EXPECT_TRUE(run_shell("xclip -selection clipboard -o -t image/png") == image);
}

// Past the limit in all the text alone is kept, and the owner, whose large
// answer was taken to its end, still serves the next paster. A limit of 4 MiB
// stands for the real one here, which only takes longer to reach.
TEST(X11Clipboard, AClipboardLargerThanTheLimitKeepsItsTextAlone) {
  constexpr std::size_t kLimit = 4 << 20;
  const struct {
    const char* name;
    std::size_t image_size;
  } cases[] = {
      {"the image fills the limit, the text passes it", kLimit},
      {"the image alone is too large", kLimit + 1},
  };
  for (const auto& c : cases) {
    auto other = open_clipboard();
    ASSERT_TRUE(other
                    ->place_content({{{"image/png", "image/png", 8, noise(c.image_size)},
                                      {"UTF8_STRING", "UTF8_STRING", 8, "the text"}},
                                     {}})
                    .ok());
    auto opened = make_x11_clipboard(kLimit);
    ASSERT_TRUE(opened.ok()) << opened.error();
    TextClipboard& clipboard = **opened;
    auto saved = clipboard.read_content();
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error();
    EXPECT_TRUE(*saved == ClipboardContent::of_text("the text")) << c.name << ": " << described(*saved);
    EXPECT_EQ(others_see(), "the text") << c.name;
    EXPECT_EQ(clipboard.read_text().value_or("?"), "the text") << c.name;
  }
}

// Another program's clipboard, served by the owner fixture: `targets` as
// name=bytes, each written to a file of its own.
FixtureProcess start_owner(const std::vector<std::pair<std::string, std::string>>& targets,
                           std::vector<std::string> options = {}) {
  std::vector<std::string> args{VELMORA_CLIPBOARD_OWNER};
  args.insert(args.end(), options.begin(), options.end());
  for (const auto& [name, bytes] : targets) {
    const std::string file =
        "/tmp/velmora-owner-" + std::to_string(getpid()) + "-" + std::to_string(args.size());
    std::ofstream(file, std::ios::binary) << bytes;
    args.push_back(name + "=" + file);
  }
  return FixtureProcess(args);
}

// The owner's "asked" lines up to and including `last`.
std::vector<std::string> asked_until(FixtureProcess& owner, const std::string& last) {
  std::vector<std::string> asked;
  while (auto line = owner.next_line()) {
    if (line->starts_with("asked ")) asked.push_back(line->substr(6));
    if (*line == "asked " + last) break;
  }
  return asked;
}

const std::vector<std::pair<std::string, std::string>> kSlowOwnerTargets{
    {"text/html", "<p>Caf\xc3\xa9</p>"},
    {"UTF8_STRING", "Caf\xc3\xa9"},
    {"application/x-notes", noise(5000)}};

ClipboardContent slow_owner_content() {
  ClipboardContent content;
  for (const auto& [name, bytes] : kSlowOwnerTargets) content.targets.push_back({name, name, 8, bytes});
  return content;
}

// Kept, the content is saved as soon as asked, text first, and again only
// when the clipboard changes hands; a read then asks the owner nothing.
TEST(X11Clipboard, ContentKeptAheadFollowsTheOwner) {
  auto owner = start_owner(kSlowOwnerTargets, {"--delay-ms", "200"});
  ASSERT_TRUE(owner.wait_for("owned"));
  auto clipboard = open_clipboard();
  clipboard->keep_content(true);
  EXPECT_EQ(asked_until(owner, "application/x-notes"),
            (std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/html", "application/x-notes"}));
  auto saved = clipboard->read_content();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(*saved == slow_owner_content()) << described(*saved);
  // Another paster's request is the next the owner sees: the read asked nothing.
  EXPECT_EQ(run_shell("xclip -selection clipboard -o -t text/html"), "<p>Caf\xc3\xa9</p>");
  EXPECT_EQ(asked_until(owner, "text/html"), (std::vector<std::string>{"text/html"}));

  owner.send("own");  // copied anew: saved anew
  EXPECT_EQ(asked_until(owner, "application/x-notes"),
            (std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/html", "application/x-notes"}));
  clipboard->keep_content(false);
  // A read goes through the clipboard's thread after it: kept no more by then.
  EXPECT_EQ(clipboard->read_text().value_or("?"), "Caf\xc3\xa9");
  EXPECT_EQ(asked_until(owner, "UTF8_STRING"), (std::vector<std::string>{"UTF8_STRING"}));
  owner.send("own");
  ASSERT_TRUE(owner.wait_for("owned"));
  EXPECT_EQ(run_shell("xclip -selection clipboard -o -t UTF8_STRING"), "Caf\xc3\xa9");
  EXPECT_EQ(asked_until(owner, "UTF8_STRING"), (std::vector<std::string>{"UTF8_STRING"}))
      << "not kept: not saved";
}

// A save waited for ends at its deadline with what came by then, names in
// the log what did not, and what came goes back whole.
TEST(X11Clipboard, ASaveEndsAtItsDeadlineWithWhatCame) {
  auto owner = start_owner(kSlowOwnerTargets, {"--never", "application/x-notes"});
  ASSERT_TRUE(owner.wait_for("owned"));
  test::LogLines log;
  auto clipboard = open_clipboard();
  auto saved = clipboard->read_content();
  ASSERT_TRUE(saved.ok()) << saved.error();
  ClipboardContent came = slow_owner_content();
  came.targets.pop_back();
  EXPECT_TRUE(*saved == came) << described(*saved);
  EXPECT_TRUE(log.mentions("the clipboard's application/x-notes could not be saved in time"));

  ASSERT_TRUE(clipboard->place_text("dictated").ok());
  ASSERT_TRUE(owner.wait_for("lost"));
  ASSERT_TRUE(clipboard->place_content(std::move(*saved)).ok());
  EXPECT_EQ(run_shell("xclip -selection clipboard -o -t text/html"), "<p>Caf\xc3\xa9</p>");
  EXPECT_EQ(others_see(), "Caf\xc3\xa9");
}

// A password manager's copy marked as a secret: its mark is asked for first,
// nothing of it is kept, and the paste leaves the clipboard empty, as the
// manager's clear would have left it, with not a word of it in the log.
TEST(DesktopInsertion, ASecretIsNotPutBackAfterThePaste) {
  auto owner = start_owner({{"UTF8_STRING", "hunter2-of-the-user"}, {"x-kde-passwordManagerHint", "secret"}});
  ASSERT_TRUE(owner.wait_for("owned"));
  test::LogLines log;
  auto clipboard = open_clipboard();
  EXPECT_THAT(clipboard->read_content(), test::FailsWith("the clipboard holds a secret, which is not kept"));
  EXPECT_EQ(asked_until(owner, "x-kde-passwordManagerHint"),
            (std::vector<std::string>{"TARGETS", "x-kde-passwordManagerHint"}));

  auto fixture = start_fixture();
  ASSERT_TRUE(fixture.wait_for("ready"));
  auto keys = make_xtest_key_synthesizer_factory();
  SteadyWaitClock clock;
  ClipboardInserter inserter(*clipboard, *keys, clock);
  ASSERT_TRUE(inserter.paste_via_clipboard("dictated words").ok());
  EXPECT_TRUE(fixture.wait_for("name=dictated words"));
  // The manager's clear, while the dictation is on the clipboard, finds it not its own.
  owner.send("clear");
  EXPECT_TRUE(owner.wait_for("not mine"));
  inserter.wait_until_idle();
  EXPECT_FALSE(run_shell("xclip -selection clipboard -o -t TARGETS 2>/dev/null")) << "not empty";
  EXPECT_FALSE(log.mentions("hunter2")) << "the secret is in the log";
  EXPECT_FALSE(log.mentions("secret")) << "the secret is told of";
}

// What we serve goes to the clipboard manager at exit, every target of it,
// and outlives us; with no manager, or the clipboard another's, there is
// nothing to wait for. Debian's Xfce settings daemon is the manager.
TEST(X11Clipboard, TheClipboardIsHandedToTheClipboardManager) {
  {
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard->place_text("kept by nobody").ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(clipboard->hand_to_clipboard_manager(3s).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no manager: nothing to wait for";
  }
  FixtureProcess manager({"/usr/bin/xfsettingsd", "--no-daemon", "--sm-client-disable"});
  ASSERT_TRUE(eventually(clipboard_manager_runs));
  const struct {
    const char* name;
    ClipboardContent content;
  } cases[] = {
      {"a text", ClipboardContent::of_text("kept by the manager")},
      {"a page's targets", page_content()},
  };
  for (const auto& c : cases) {
    {
      auto clipboard = open_clipboard();
      ASSERT_TRUE(clipboard->place_content(c.content).ok());
      auto handed = clipboard->hand_to_clipboard_manager(2s);
      ASSERT_TRUE(handed.ok()) << c.name << ": " << handed.error();
    }
    if (c.content.targets.empty()) {
      EXPECT_TRUE(eventually([&] { return others_see() == c.content.text; })) << c.name;
      continue;
    }
    for (const auto& target : c.content.targets) {
      if (target.format != 8) continue;
      EXPECT_TRUE(eventually([&] {
        return run_shell("xclip -selection clipboard -o -t " + target.name + " 2>/dev/null") == target.data;
      })) << c.name
          << ": " << target.name;
    }
  }
  auto clipboard = open_clipboard();
  copy_elsewhere("another's");
  EXPECT_TRUE(clipboard->hand_to_clipboard_manager(2s).ok());
  EXPECT_EQ(others_see(), "another's");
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

// An open menu's grab is seen, and looking takes the keyboard from no one.
TEST(XTestKeys, AKeyboardGrabElsewhereIsSeenWithoutTakingIt) {
  auto factory = make_xtest_key_synthesizer_factory();
  auto keys = factory->create();
  ASSERT_TRUE(keys.ok()) << keys.error();
  Display* menu = XOpenDisplay(nullptr);
  Display* another = XOpenDisplay(nullptr);
  ASSERT_TRUE(menu && another);
  const auto grab = [](Display* display) {
    const int status =
        XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(display, False);
    return status;
  };

  EXPECT_FALSE((*keys)->keyboard_grabbed_elsewhere());
  ASSERT_EQ(grab(menu), GrabSuccess) << "the look left a grab behind";
  EXPECT_TRUE((*keys)->keyboard_grabbed_elsewhere());
  EXPECT_EQ(grab(another), AlreadyGrabbed) << "the menu lost its grab";
  XUngrabKeyboard(menu, CurrentTime);
  XSync(menu, False);
  EXPECT_FALSE((*keys)->keyboard_grabbed_elsewhere());
  XCloseDisplay(another);
  XCloseDisplay(menu);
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

// An image comes back as it was; an empty clipboard stays empty.
TEST(DesktopInsertion, AClipboardWithoutTextComesBackAfterThePaste) {
  const std::string image = noise(40'000);
  for (const bool held_an_image : {true, false}) {
    auto fixture = start_fixture();
    ASSERT_TRUE(fixture.wait_for("ready"));
    auto clipboard = open_clipboard();
    if (held_an_image) {
      copy_elsewhere(image, "image/png");
    } else {
      ASSERT_TRUE(clipboard->empty().ok());
    }
    auto keys = make_xtest_key_synthesizer_factory();
    SteadyWaitClock clock;
    ClipboardInserter inserter(*clipboard, *keys, clock);

    ASSERT_TRUE(inserter.paste_via_clipboard("hello").ok());
    EXPECT_TRUE(fixture.wait_for("name=hello"));
    inserter.wait_until_idle();
    EXPECT_FALSE(others_see()) << "no text was there before";
    if (held_an_image) {
      EXPECT_TRUE(run_shell("xclip -selection clipboard -o -t image/png") == image);
    } else {
      EXPECT_FALSE(run_shell("xclip -selection clipboard -o -t TARGETS 2>/dev/null")) << "not empty";
    }
  }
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
  EXPECT_GE(clipboard->placed_text_fetches_by({}), 1u);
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
  EXPECT_THAT(clipboard->read_selection_of(front->owner),
              test::FailsWith("another application holds the selection"));
  // Ours does not count for the entry either.
  ASSERT_TRUE(clipboard->place_selection("velmora's").ok());
  EXPECT_THAT(clipboard->read_selection_of(front->owner),
              test::FailsWith("another application holds the selection"));
}

// A terminal's selection is read as it holds it, with no key; any other
// application's is copied with its chord (what it holds as its current
// selection may have been cleared since), and the clipboard comes back.
TEST(DesktopInsertion, ATerminalsSelectionIsReadWithNoKeyAnEntrysIsCopied) {
  const struct {
    const char* name;
    std::vector<std::string> wm_class;
    std::vector<std::string> keys;
  } cases[] = {
      {"a terminal", {"--wm-class", "gnome-terminal-server", "Gnome-terminal"}, {"key F5"}},
      {"an entry", {}, {"key Control_L", "key ctrl+c", "key F5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--text", "pick these words ", "--select", "--report-keys"};
    args.insert(args.end(), c.wm_class.begin(), c.wm_class.end());
    auto fixture = start_fixture(args);
    ASSERT_TRUE(fixture.wait_for("ready")) << c.name;
    auto query = open_query();
    ASSERT_TRUE(wait_for_front(*query, fixture.pid())) << c.name;
    copy_elsewhere("the user's text");
    auto clipboard = open_clipboard();
    auto keys = make_xtest_key_synthesizer_factory();
    SteadyWaitClock clock;
    ClipboardInserter inserter(*clipboard, *keys, clock, query.get());

    auto selection = inserter.capture_selection();
    ASSERT_TRUE(selection.ok()) << c.name << ": " << selection.error();
    EXPECT_EQ(*selection, "pick these words ") << c.name;
    EXPECT_EQ(others_see(), "the user's text") << c.name;
    // The keys the application saw, up to one typed now.
    EXPECT_EQ(keys_until_marker(fixture), c.keys) << c.name;
  }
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

// The keys the raw input reported, as a handler on its thread collects them.
class SeenKeys {
 public:
  void add(const RawKey& key) {
    std::lock_guard lock(m_mutex);
    m_keys.push_back(key);
  }
  std::vector<std::tuple<unsigned, bool, unsigned>> wait_for(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m_mutex);
        if (m_keys.size() >= count) {
          std::vector<std::tuple<unsigned, bool, unsigned>> out;
          for (const RawKey& key : m_keys) out.emplace_back(key.keycode, key.pressed, key.modifiers);
          return out;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

 private:
  std::mutex m_mutex;
  std::vector<RawKey> m_keys;
};

void fake_key(Display* display, KeySym key, bool down) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, CurrentTime);
}

TEST(X11RawInput, KeysAndTheirModifiersArriveDuringAnotherClientsGrab) {
  auto input = make_x11_raw_input();
  ASSERT_TRUE(input.ok()) << input.error();
  SeenKeys seen;
  (*input)->on_key([&](const RawKey& key) { seen.add(key); });

  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(
      XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime),
      GrabSuccess);
  XSync(grabber, False);

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const unsigned control = XKeysymToKeycode(display, XK_Control_L);
  const unsigned space = XKeysymToKeycode(display, XK_space);
  fake_key(display, XK_Control_L, true);
  fake_key(display, XK_space, true);
  fake_key(display, XK_space, true);  // a repeat
  fake_key(display, XK_space, false);
  fake_key(display, XK_Control_L, false);
  XSync(display, False);
  EXPECT_EQ(
      seen.wait_for(4),
      (std::vector<std::tuple<unsigned, bool, unsigned>>{
          {control, true, 0}, {space, true, ControlMask}, {space, false, ControlMask}, {control, false, 0}}));
  (*input)->on_key(nullptr);
  XCloseDisplay(display);
  XCloseDisplay(grabber);
}

// Taps a key, with `held` down around it.
void tap(Display* display, KeySym key, std::initializer_list<KeySym> held = {}) {
  for (KeySym modifier : held) fake_key(display, modifier, true);
  fake_key(display, key, true);
  fake_key(display, key, false);
  for (auto it = std::rbegin(held); it != std::rend(held); ++it) fake_key(display, *it, false);
}

// Where the pointer goes: the desktop's corner, clear of the fixture's
// widgets, whose own grab of the pointer while a button is down would keep
// the rest of a click from the other clients.
constexpr std::pair<int, int> kDesktopCorner{1200, 760};

void click(Display* display, unsigned button) {
  XTestFakeMotionEvent(display, -1, kDesktopCorner.first, kDesktopCorner.second, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
}

// A left-button press, the pointer moved `distance` pixels while it is
// down, and the release; `pressed` runs once the press is in.
void drag(Display* display, int distance, const std::function<void()>& pressed) {
  const auto [x, y] = kDesktopCorner;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  pressed();
  for (int step = 1; step <= distance; ++step) {
    XTestFakeMotionEvent(display, -1, x + step, y, CurrentTime);
    XSync(display, False);
  }
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
}

class X11RawInputEdits : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture.wait_for("ready"));
    front = wait_for_front(*query, fixture.pid());
    ASSERT_TRUE(front);
    auto made = make_x11_raw_input();
    ASSERT_TRUE(made.ok()) << made.error();
    input = std::move(*made);
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }

  // A mark round-trips to the server: what was sent before it is counted by then.
  InputMark marked() {
    XSync(display, False);
    auto mark = input->mark();
    EXPECT_TRUE(mark.ok()) << mark.error();
    return mark.ok() ? *mark : InputMark{};
  }

  FixtureProcess fixture = start_fixture();
  std::unique_ptr<ForegroundWindowQuery> query = open_query();
  std::optional<ForegroundWindow> front;
  std::unique_ptr<RawInput> input;
  Display* display = nullptr;
};

TEST_F(X11RawInputEdits, OnlyInputThatCanChangeTextCounts) {
  // A person's drag takes longer than the source takes to see the press.
  const auto press_seen = [this] { marked(); };
  const struct {
    std::string_view name;
    std::function<void(Display*)> input;
    bool edits;
  } cases[] = {
      {"a letter", [](Display* d) { tap(d, XK_a); }, true},
      {"a capital", [](Display* d) { tap(d, XK_a, {XK_Shift_L}); }, true},
      {"the space bar", [](Display* d) { tap(d, XK_space); }, true},
      {"Backspace", [](Display* d) { tap(d, XK_BackSpace); }, true},
      {"Delete", [](Display* d) { tap(d, XK_Delete); }, true},
      {"Return", [](Display* d) { tap(d, XK_Return); }, true},
      {"Ctrl+V", [](Display* d) { tap(d, XK_v, {XK_Control_L}); }, true},
      {"Ctrl+Shift+Z",
       [](Display* d) {
         tap(d, XK_z, {XK_Control_L, XK_Shift_L});
       },
       true},
      {"Shift+Insert", [](Display* d) { tap(d, XK_Insert, {XK_Shift_L}); }, true},
      {"a drag", [&](Display* d) { drag(d, 12, press_seen); }, true},
      {"End", [](Display* d) { tap(d, XK_End); }, false},
      {"the arrows",
       [](Display* d) {
         for (KeySym k : {XK_Left, XK_Right, XK_Up, XK_Down}) tap(d, k);
       },
       false},
      {"Home, Page Up and Page Down",
       [](Display* d) {
         for (KeySym k : {XK_Home, XK_Prior, XK_Next}) tap(d, k);
       },
       false},
      {"Tab", [](Display* d) { tap(d, XK_Tab); }, false},
      {"Shift alone", [](Display* d) { tap(d, XK_Shift_L); }, false},
      {"Control alone", [](Display* d) { tap(d, XK_Control_L); }, false},
      {"F5", [](Display* d) { tap(d, XK_F5); }, false},
      {"Ctrl+C", [](Display* d) { tap(d, XK_c, {XK_Control_L}); }, false},
      {"Ctrl+End", [](Display* d) { tap(d, XK_End, {XK_Control_L}); }, false},
      {"a click that places the caret", [](Display* d) { click(d, 1); }, false},
      {"a click that trembles a pixel", [&](Display* d) { drag(d, 1, press_seen); }, false},
      {"the wheel",
       [](Display* d) {
         for (unsigned b : {4u, 5u, 6u, 7u}) click(d, b);
       },
       false},
      {"a middle-click", [](Display* d) { click(d, 2); }, true},
  };
  // The clicks land on the desktop, which no application owns: what counts
  // is told by any owner.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InputMark before = marked();
    c.input(display);
    marked();
    EXPECT_EQ(input->edited_since(before, {}), c.edits);
  }
}

TEST_F(X11RawInputEdits, CountForTheApplicationInFrontAfterTheMark) {
  const WindowOwner elsewhere{.pid = getpid(), .client = 1};
  const InputMark start = marked();
  EXPECT_FALSE(input->edited_since(start, front->owner));
  EXPECT_FALSE(input->edited_since(start, {}));
  tap(display, XK_a);
  const InputMark typed = marked();
  EXPECT_TRUE(input->edited_since(start, front->owner));
  EXPECT_FALSE(input->edited_since(start, elsewhere));
  EXPECT_TRUE(input->edited_since(start, {}));  // an owner nobody can tell: any such input
  EXPECT_FALSE(input->edited_since(typed, front->owner));
  // Matched as windows are: by the client, else by the process.
  EXPECT_TRUE(input->edited_since(start, {.pid = 0, .client = front->owner.client}));
  EXPECT_TRUE(input->edited_since(start, {.pid = front->owner.pid, .client = 1}));
}

// An override-redirect window of `display`'s client that says it is a popup
// menu, shown at the desktop's corner.
Window show_menu(Display* display) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const auto [x, y] = kDesktopCorner;
  const Window menu =
      XCreateWindow(display, DefaultRootWindow(display), x - 20, y - 20, 40, 40, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  const Atom popup_menu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  XChangeProperty(display, menu, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&popup_menu), 1);
  XMapRaised(display, menu);
  XSync(display, False);
  return menu;
}

// A click on a menu's item may be Paste: it counts for the menu's
// application while that application is active, and only on the menu.
TEST_F(X11RawInputEdits, AClickOnAMenuOfTheApplicationInFrontCounts) {
  const Window menu = show_menu(display);
  const WindowOwner menus_owner = x11_window_owner(display, menu);
  InputMark before = marked();
  click(display, 1);
  marked();
  EXPECT_FALSE(input->edited_since(before, {})) << "the fixture is in front, the menu is another's";

  // The menu's own application in front: a window of this client is the active one.
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const auto make_active = [&](Window window) {
    XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
  };
  Window was_active = None;
  {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) == Success &&
        data != nullptr && count == 1)
      was_active = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
    if (data != nullptr) XFree(data);
  }
  make_active(menu);
  before = marked();
  click(display, 1);
  marked();
  EXPECT_TRUE(input->edited_since(before, menus_owner));
  before = marked();
  XTestFakeMotionEvent(display, -1, 10, 10, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  marked();
  EXPECT_FALSE(input->edited_since(before, menus_owner)) << "a click beside the menu";
  XUnmapWindow(display, menu);
  XSync(display, False);
  before = marked();
  click(display, 1);
  marked();
  EXPECT_FALSE(input->edited_since(before, menus_owner)) << "the menu closed";
  make_active(was_active);
  XDestroyWindow(display, menu);
  XSync(display, False);
}

// The key's symbol as the keyboard map gives it now: with NumLock on, the
// keypad types digits; off, it moves the caret.
TEST_F(X11RawInputEdits, TheKeypadTypesOnlyWithNumLock) {
  const auto keypad_seven_edits = [&] {
    const InputMark before = marked();
    tap(display, XK_KP_7);
    marked();
    return input->edited_since(before, front->owner);
  };
  ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, 0));
  EXPECT_FALSE(keypad_seven_edits());
  ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, Mod2Mask));
  EXPECT_TRUE(keypad_seven_edits());
  ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, 0));
}

}  // namespace
}  // namespace velmora
