/*
 * Checks a map of owned windows keyed by label: adding, looking up, listing in label order,
 * erasing and clearing. A window's destructor runs only after its entry has left the map, so code
 * that runs while the window is torn down sees the map without it.
 */
#include "shell/window_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A window that reports its own destruction: the map's teardown of a window runs on_drop, and the
// tests use that to look at the map at that moment.
struct Window {
  std::string name;
  std::function<void()> on_drop;
  ~Window() {
    if (on_drop) on_drop();
  }
};

std::unique_ptr<Window> window(std::string name) {
  auto made = std::make_unique<Window>();
  made->name = std::move(name);
  return made;
}

TEST(WindowMap, TheLabelsAreTheWindowsThatExist) {
  WindowMap<Window> windows;
  EXPECT_TRUE(windows.add("overlay", window("first overlay")));
  EXPECT_TRUE(windows.add("main", window("main")));
  // A label already in use is refused and the first window is kept; the second one is simply
  // dropped.
  EXPECT_FALSE(windows.add("overlay", window("second overlay")));
  // Labels come back sorted, not in the order of adding: "overlay" went in first.
  EXPECT_EQ(windows.labels(), (std::vector<std::string>{"main", "overlay"}));
  ASSERT_NE(windows.find("overlay"), nullptr);
  EXPECT_EQ(windows.find("overlay")->name, "first overlay");
  EXPECT_EQ(windows.find("fixup"), nullptr);
  ASSERT_EQ(windows.windows().size(), 2u);
  EXPECT_EQ(windows.windows()[0]->name, "main");

  windows.erase("overlay");
  // Erasing a label that was never added does nothing.
  windows.erase("fixup");
  EXPECT_EQ(windows.labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(windows.find("overlay"), nullptr);
  windows.clear();
  EXPECT_TRUE(windows.labels().empty());
}

// A window's parts may ask for the labels as they go (an event sent to every
// window, say): the map lets go of its lock first.
TEST(WindowMap, AWindowGoesOutsideTheLock) {
  WindowMap<Window> windows;
  std::vector<std::vector<std::string>> seen;
  for (const char* label : {"main", "overlay"}) {
    auto made = window(label);
    made->on_drop = [&] { seen.push_back(windows.labels()); };
    windows.add(label, std::move(made));
  }
  // Overlay's destructor runs with only "main" left, then clear() destroys main, which sees an
  // empty map.
  windows.erase("overlay");
  windows.clear();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"main"}, {}}));
}

}  // namespace
}  // namespace velmora
