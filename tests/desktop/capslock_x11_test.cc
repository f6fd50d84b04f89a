// The CapsLock source against a real X server: key events seen without a grab,
// the Caps Lock state left alone while it runs, and normal again after stop.
#include <gtest/gtest.h>
// After gtest: Xlib's macros collide with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/capslock_hook.h"

namespace velmora {
namespace {

bool caps_locked(Display* display) {
  XkbStateRec state;
  XkbGetState(display, XkbUseCoreKbd, &state);
  return (state.locked_mods & LockMask) != 0;
}

void wait_for(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(X11CapsLockSource, SeesTheKeyAndKeepsTheLockState) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  ASSERT_FALSE(caps_locked(display));

  auto source = make_x11_capslock_source();
  ASSERT_TRUE(source) << source.error();
  std::atomic<int> downs{0};
  std::atomic<int> ups{0};
  ASSERT_TRUE((*source)->start({[&] { ++downs; }, [&] { ++ups; }}));

  ASSERT_EQ(std::system("xdotool keydown Caps_Lock sleep 0.2 keyup Caps_Lock"), 0);
  wait_for([&] { return ups.load() == 1; });
  EXPECT_GE(downs.load(), 1);
  EXPECT_EQ(ups.load(), 1);
  EXPECT_FALSE(caps_locked(display));

  // Other keys are not ours.
  ASSERT_EQ(std::system("xdotool key a"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ups.load(), 1);

  (*source)->stop();
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
  wait_for([&] { return caps_locked(display); });
  EXPECT_TRUE(caps_locked(display));
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
  wait_for([&] { return !caps_locked(display); });
  EXPECT_EQ(ups.load(), 1);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace velmora
