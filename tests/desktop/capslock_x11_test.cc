// The CapsLock source against a real X server: key events seen without a grab
// and during another client's grab, the Caps Lock state left alone while it
// runs, and the key normal again after stop or after the process holding the
// source is killed outright (its watchdog puts the key back).
#include <gtest/gtest.h>
// After gtest: Xlib's macros collide with its names.
#include <X11/XKBlib.h>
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
#include <sstream>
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

// The processes this test started that still run (not yet ended).
std::vector<pid_t> live_children() {
  std::vector<pid_t> live;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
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

class X11CapsLockSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_FALSE(caps_locked(display));
    original = caps_actions(display);
    ASSERT_FALSE(original.empty());
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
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
  expect_caps_toggles(display);
  EXPECT_EQ(ups.load(), 1);
}

// What velmora does at a normal stop (the key put back, then the watchdog
// dismissed) and what its death does (the channel closes without a word).
TEST_F(X11CapsLockSourceTest, WatchdogPutsTheKeyBackUnlessDismissed) {
  const KeyCode key = caps_key(display);
  for (const bool dismissed : {true, false}) {
    auto guard = CapsLockGuard::start(capslock_guard_program(), DisplayString(display), key, original);
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE(clear_key_actions(display, key));
    XSync(display, False);
    if (dismissed) (*guard)->dismiss();
    guard->reset();  // waits for it to end
    EXPECT_EQ(caps_disabled(display), dismissed) << (dismissed ? "dismissed" : "channel closed");
    ASSERT_TRUE(restore_key_actions(display, key, original));
    XSync(display, False);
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

TEST_F(X11CapsLockSourceTest, KeyComesBackWhenTheHolderIsKilled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // This test is single-threaded here, so the child may carry on as a process
  // of its own: it holds the source until it is killed.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    auto source = make_x11_capslock_source();
    const bool started = source && (*source)->start({[] {}, [] {}});
    (void)!write(ready[1], started ? "1" : "0", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char started = 0;
  ASSERT_EQ(read(ready[0], &started, 1), 1);
  close(ready[0]);
  if (started != '1') {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    FAIL() << "the source did not start in the child";
  }
  EXPECT_TRUE(caps_disabled(display));

  ASSERT_EQ(kill(holder, SIGKILL), 0);
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  ASSERT_TRUE(wait_for([&] { return !caps_disabled(display); })) << "nothing put the key back";
  EXPECT_TRUE(same_actions(caps_actions(display), original));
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

  auto guard = CapsLockGuard::start(capslock_guard_program(), name, key, actions);
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_EQ(live_children().size(), 2u);
  ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_for([] { return live_children().empty(); })) << "the watchdog outlived its X server";
}

}  // namespace
}  // namespace velmora
