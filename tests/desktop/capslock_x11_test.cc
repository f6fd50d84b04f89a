// The CapsLock source against a real X server: key events seen without a grab
// and during another client's grab, the Caps Lock state left alone while it
// runs, and the key normal again after stop, after the process holding the
// source is killed outright (its watchdog puts the key back), and after both
// are killed (the next start puts it back from the mark they left).
#include <gtest/gtest.h>
// After gtest: Xlib's macros collide with its names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/capslock_guard.h"
#include "desktop/capslock_hook.h"
#include "desktop/capslock_keymap_x11.h"
#include "desktop/fixture_process.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

bool caps_locked(Display* display) {
  XkbStateRec state;
  XkbGetState(display, XkbUseCoreKbd, &state);
  return (state.locked_mods & LockMask) != 0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

KeyCode caps_key(Display* display) { return XKeysymToKeycode(display, XK_Caps_Lock); }

KeyActions caps_actions(Display* display) {
  auto actions = read_key_actions(display, caps_key(display));
  return actions ? *actions : KeyActions{};
}

bool same_actions(const KeyActions& a, const KeyActions& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(XkbAction)) == 0;
}

bool caps_disabled(Display* display) {
  const KeyActions now = caps_actions(display);
  return std::all_of(now.begin(), now.end(), [](const XkbAction& a) { return a.type == XkbSA_NoAction; });
}

// A tap of CapsLock locks Caps Lock, and a second one unlocks it again.
void expect_caps_toggles(Display* display) {
  ASSERT_FALSE(caps_locked(display));
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
  EXPECT_TRUE(wait_for([&] { return caps_locked(display); }));
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
  EXPECT_TRUE(wait_for([&] { return !caps_locked(display); }));
}

// The processes `parent` started that still run (not yet ended).
std::vector<pid_t> live_children(const std::string& parent = "self") {
  std::vector<pid_t> live;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + parent + "/task", error)) {
    std::ifstream list(task.path() / "children");
    pid_t pid = 0;
    while (list >> pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto end = text.rfind(')');
      if (end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z') live.push_back(pid);
    }
  }
  return live;
}

// Gives the key `actions`, whatever it has now.
void set_caps_actions(Display* display, const KeyActions& actions) {
  ASSERT_TRUE(clear_key_actions(display, caps_key(display)));
  if (!actions.empty()) {
    ASSERT_TRUE(restore_key_actions(display, caps_key(display), actions));
  }
  XSync(display, False);
}

// The mark as a run of velmora leaves it on the root window.
void put_mark(Display* display, const CapsLockMark& mark) {
  const std::string text = encode_capslock_mark(mark);
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_VELMORA_CAPSLOCK", False),
                  XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  XSync(display, False);
}

void remove_mark(Display* display) {
  XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_VELMORA_CAPSLOCK", False));
  XSync(display, False);
}

std::string mark_owner(Display* display) {
  const auto mark = read_capslock_mark(display);
  return mark ? mark->owner : std::string();
}

// SetMods(Control), as a keyboard map that makes CapsLock a Control key has it.
KeyActions control_action() {
  KeyActions actions(1);
  actions[0].type = XkbSA_SetMods;
  actions[0].mods.flags = XkbSA_ClearLocks;
  actions[0].mods.mask = ControlMask;
  actions[0].mods.real_mods = ControlMask;
  return actions;
}

class X11CapsLockSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_FALSE(caps_locked(display));
    original = caps_actions(display);
    ASSERT_FALSE(original.empty());
    ASSERT_TRUE(mark_owner(display).empty());
  }
  // The next test starts from the server's own keyboard map, unmarked.
  void TearDown() override {
    if (!display) return;
    if (!same_actions(caps_actions(display), original)) set_caps_actions(display, original);
    remove_mark(display);
    XCloseDisplay(display);
  }

  // A process of its own holding a started source until it is killed; its
  // pid, or 0 when the source did not start there.
  pid_t start_holder() {
    int ready[2];
    if (pipe(ready) != 0) return 0;
    // This test is single-threaded here, so the child may carry on as a
    // process of its own.
    const pid_t holder = fork();
    if (holder == 0) {
      close(ready[0]);
      auto source = make_x11_capslock_source();
      const bool started = source && (*source)->start({[] {}, [] {}});
      (void)!write(ready[1], started ? "1" : "0", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char started = 0;
    const bool told = holder > 0 && read(ready[0], &started, 1) == 1;
    close(ready[0]);
    if (told && started == '1') return holder;
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    return 0;
  }

  Display* display = nullptr;
  KeyActions original;
  std::atomic<int> downs{0};
  std::atomic<int> ups{0};
};

TEST_F(X11CapsLockSourceTest, SeesTheKeyAndKeepsTheLockState) {
  auto source = make_x11_capslock_source();
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE((*source)->start({[&] { ++downs; }, [&] { ++ups; }}));
  EXPECT_EQ(live_children().size(), 1u) << "the watchdog runs beside the source";
  EXPECT_FALSE(mark_owner(display).empty()) << "the key is marked while its action is off";

  ASSERT_EQ(std::system("xdotool keydown Caps_Lock sleep 0.2 keyup Caps_Lock"), 0);
  wait_for([&] { return ups.load() == 1; });
  EXPECT_GE(downs.load(), 1);
  EXPECT_EQ(ups.load(), 1);
  EXPECT_FALSE(caps_locked(display));

  // Other keys are not ours.
  ASSERT_EQ(std::system("xdotool key a"), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ups.load(), 1);

  (*source)->stop();
  EXPECT_TRUE(live_children().empty()) << "the watchdog ends with the source";
  EXPECT_TRUE(same_actions(caps_actions(display), original));
  EXPECT_EQ(mark_owner(display), "") << "the mark goes with the source";
  expect_caps_toggles(display);
  EXPECT_EQ(ups.load(), 1);
}

// What velmora does at a normal stop (the key put back, then the watchdog
// dismissed), what its death does (the channel closes without a word), and
// its death once a later run has marked the key as its own (that run holds it).
TEST_F(X11CapsLockSourceTest, WatchdogPutsTheKeyBackUnlessDismissedOrNotOurs) {
  const KeyCode key = caps_key(display);
  struct Case {
    const char* why;
    bool dismissed;
    bool marked_by_another;
    bool key_back;
  };
  for (const Case c : {Case{"dismissed", true, false, false}, Case{"channel closed", false, false, true},
                       Case{"another run's mark", false, true, false}}) {
    SCOPED_TRACE(c.why);
    auto marked = mark_key_actions(display, key, "this-run");
    ASSERT_TRUE(marked) << marked.error();
    auto guard =
        CapsLockGuard::start(capslock_guard_program(), DisplayString(display), key, original, "this-run");
    ASSERT_TRUE(guard) << guard.error();
    if (c.marked_by_another) {
      ASSERT_TRUE(mark_key_actions(display, key, "another-run"));
    }
    ASSERT_TRUE(clear_key_actions(display, key));
    XSync(display, False);
    if (c.dismissed) (*guard)->dismiss();
    guard->reset();  // waits for it to end
    EXPECT_EQ(!caps_disabled(display), c.key_back);
    EXPECT_EQ(mark_owner(display), c.key_back ? "" : c.marked_by_another ? "another-run" : "this-run");
    set_caps_actions(display, original);
    remove_mark(display);
  }
  EXPECT_TRUE(same_actions(caps_actions(display), original));
  expect_caps_toggles(display);
}

TEST_F(X11CapsLockSourceTest, ReleaseDuringAnotherClientsGrabIsSeen) {
  auto source = make_x11_capslock_source();
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE((*source)->start({[&] { ++downs; }, [&] { ++ups; }}));

  ASSERT_EQ(std::system("xdotool keydown Caps_Lock"), 0);
  ASSERT_TRUE(wait_for([&] { return downs.load() >= 1; }));

  // An open menu or a window switcher: another client holds the keyboard.
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(
      XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime),
      GrabSuccess);
  XSync(grabber, False);
  ASSERT_EQ(std::system("xdotool keyup Caps_Lock"), 0);
  EXPECT_TRUE(wait_for([&] { return ups.load() == 1; })) << "the release during the grab was missed";
  XUngrabKeyboard(grabber, CurrentTime);
  XCloseDisplay(grabber);

  EXPECT_GE(downs.load(), 1);
  EXPECT_EQ(ups.load(), 1);
  (*source)->stop();
}

// However the holder and its watchdog die, the key has its own action again
// once the next source has come and gone: the watchdog puts it back at once,
// and when it died first, the next start puts it back from the mark.
TEST_F(X11CapsLockSourceTest, KeyComesBackAfterEveryKindOfDeath) {
  enum class Death { holder, both_at_once, watchdog_then_holder };
  struct Case {
    const char* why;
    Death death;
  };
  for (const Case c : {Case{"the holder killed", Death::holder},
                       Case{"the holder and its watchdog killed at once", Death::both_at_once},
                       Case{"the watchdog killed, then the holder", Death::watchdog_then_holder}}) {
    SCOPED_TRACE(c.why);
    const pid_t holder = start_holder();
    ASSERT_GT(holder, 0) << "the source did not start in the child";
    const auto watchdogs = live_children(std::to_string(holder));
    ASSERT_EQ(watchdogs.size(), 1u);
    const pid_t watchdog = watchdogs[0];
    EXPECT_TRUE(caps_disabled(display));
    const std::string holder_mark = mark_owner(display);
    EXPECT_FALSE(holder_mark.empty());

    // The watchdog first, so that it cannot act on the holder's death.
    if (c.death != Death::holder) {
      ASSERT_EQ(kill(watchdog, SIGKILL), 0);
    }
    if (c.death == Death::watchdog_then_holder) {
      ASSERT_TRUE(wait_for([&] { return live_children(std::to_string(holder)).empty(); }));
    }
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    if (c.death == Death::holder) {
      ASSERT_TRUE(wait_for([&] { return !caps_disabled(display); }))
          << "the watchdog did not put the key back";
      EXPECT_TRUE(wait_for([&] { return mark_owner(display).empty(); }));
    } else {
      EXPECT_TRUE(caps_disabled(display)) << "nothing was left to put the key back";
      EXPECT_EQ(mark_owner(display), holder_mark);
    }

    auto source = make_x11_capslock_source();
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE((*source)->start({[] {}, [] {}}));
    EXPECT_TRUE(caps_disabled(display));
    const std::string next_mark = mark_owner(display);
    EXPECT_FALSE(next_mark.empty());
    EXPECT_NE(next_mark, holder_mark);
    (*source)->stop();
    EXPECT_TRUE(same_actions(caps_actions(display), original)) << "the emptied key was saved as the original";
    EXPECT_EQ(mark_owner(display), "");
    expect_caps_toggles(display);
  }
}

// A start takes the key's actions back from a mark only when the key is just
// as a run of velmora leaves it; any other keyboard map is the user's.
TEST_F(X11CapsLockSourceTest, StartRepairsOnlyTheKeyARunLeftEmptied) {
  const KeyCode key = caps_key(display);
  const KeyActions emptied(original.size());
  struct Case {
    const char* why;
    std::optional<CapsLockMark> mark;
    KeyActions key_now;
    KeyActions key_after;
    bool watchdog;
  };
  const Case cases[] = {
      {"a dead run's mark on the emptied key", CapsLockMark{"dead-run", key, original}, emptied, original,
       true},
      {"no action and no mark: the user's map", std::nullopt, emptied, emptied, false},
      {"a mark, and a new map loaded since", CapsLockMark{"dead-run", key, original}, control_action(),
       control_action(), true},
      {"a mark for another key", CapsLockMark{"dead-run", static_cast<KeyCode>(key + 1), original}, emptied,
       emptied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    set_caps_actions(display, c.key_now);
    remove_mark(display);
    if (c.mark) put_mark(display, *c.mark);

    auto source = make_x11_capslock_source();
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE((*source)->start({[] {}, [] {}}));
    EXPECT_EQ(live_children().size(), c.watchdog ? 1u : 0u);
    EXPECT_TRUE(caps_disabled(display));
    ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(caps_locked(display));
    (*source)->stop();

    EXPECT_TRUE(same_actions(caps_actions(display), c.key_after));
    // A mark this source did not take over stays as it was.
    EXPECT_EQ(mark_owner(display), c.watchdog || !c.mark ? "" : c.mark->owner);
  }
  set_caps_actions(display, original);
  expect_caps_toggles(display);
}

// The watchdog on a server of its own, which then goes away: it ends too.
TEST(CapsLockGuard, EndsWhenItsXServerGoesAway) {
  test::FixtureProcess server({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"});
  ASSERT_GT(server.pid(), 0);
  const auto number = server.next_line();
  ASSERT_TRUE(number.has_value());
  const std::string name = ":" + *number;
  Display* display = XOpenDisplay(name.c_str());
  ASSERT_NE(display, nullptr);
  const KeyCode key = caps_key(display);
  const KeyActions actions = caps_actions(display);
  XCloseDisplay(display);
  ASSERT_FALSE(actions.empty());

  auto guard = CapsLockGuard::start(capslock_guard_program(), name, key, actions, "this-run");
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_EQ(live_children().size(), 2u);
  ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_for([] { return live_children().empty(); })) << "the watchdog outlived its X server";
}

}  // namespace
}  // namespace velmora
