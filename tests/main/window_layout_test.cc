/*
 * Checks where the overlay and captions windows are placed for a given monitor, the labels given
 * to extra overlays, and the flags each window's options carry. It also checks that each window's
 * list of page events is exactly the set of events its page's scripts listen for. That set is
 * found by scanning the bundled HTML page and following the script modules it loads through their
 * relative imports.
 */
#include "main/window_layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>
#include <string>

#include "shell/assets.h"

namespace velmora {
namespace {

// Every expected left here fits x/scale + (width/scale - 48) / 2, and every expected top is the
// logical height less 96. For example, 0 + (1920 - 48) / 2 = 936, 1080 - 96 = 984, and on the
// negative-origin monitor -1280 + (1280 - 48) / 2 = -664.
TEST(OverlayPlacement, Examples) {
  const struct {
    MonitorInfo monitor;
    double left, top;
  } cases[] = {
      {{0, 0, 1920, 1080, 1.0}, 936, 984},
      {{1920, 0, 2560, 1440, 1.5}, 1920 / 1.5 + (2560 / 1.5 - 48) * 0.5, 864},
      {{-1280, 0, 1280, 1024, 1.0}, -664, 928},
  };
  for (const auto& c : cases) {
    const auto at = overlay_position(c.monitor);
    // The monitor's x goes into the failure message so a mismatch names its case.
    EXPECT_DOUBLE_EQ(at.x, c.left) << c.monitor.x;
    EXPECT_DOUBLE_EQ(at.y, c.top) << c.monitor.x;
  }
  // The second case's left works out to 1280 + (1706.667 - 48) / 2 ≈ 2109.333. This pins that
  // value numerically as well as by formula.
  EXPECT_NEAR(overlay_position({1920, 0, 2560, 1440, 1.5}).x, 2109.333, 0.001);
  // The first overlay has the bare label, and overlay n gets the suffix n + 1.
  EXPECT_EQ(overlay_label(0), "overlay");
  EXPECT_EQ(overlay_label(1), "overlay-2");
  EXPECT_EQ(overlay_label(2), "overlay-3");
}

// The scaled cases fit a 720-wide window centred on the logical width, with its top 220 above the
// logical bottom. For example, at 1.25 the logical size is 1536x864, so (1536 - 720) / 2 = 408 and
// 864 - 220 = 644. At scale 2.0 the left is negative, -40. With no primary monitor the fixed spot
// 300, 700 is expected. A zero scale is expected to come out as the int32 maximum on both axes,
// and 0/0 as 0.
TEST(CaptionsPlacement, Examples) {
  const struct {
    std::optional<MonitorInfo> primary;
    double left, top;
  } cases[] = {
      {MonitorInfo{0, 0, 1920, 1080, 1.0}, 600, 860},
      {MonitorInfo{0, 0, 1920, 1080, 1.25}, 408, 644},
      {MonitorInfo{0, 0, 1280, 720, 2.0}, -40, 140},
      {std::nullopt, 300, 700},
      {MonitorInfo{0, 0, 1920, 1080, 0.0}, std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int32_t>::max()},
      {MonitorInfo{0, 0, 0, 0, 0.0}, 0, 0},  // 0/0 is NaN
  };
  // EXPECT_EQ compares exactly, so results are expected to be whole numbers, not near values.
  for (const auto& c : cases) {
    const auto at = captions_position(c.primary);
    EXPECT_EQ(at.x, c.left);
    EXPECT_EQ(at.y, c.top);
  }
}

// Overlays must neither take nor be given focus and must be see-through. The captions and fix-up
// windows are created hidden.
TEST(WindowOptions, OverlaysNeverTakeFocusAndCaptionsStayHidden) {
  const auto overlay = overlay_window_options("overlay", {1, 2});
  EXPECT_FALSE(overlay.focusable);
  EXPECT_FALSE(overlay.focused);
  EXPECT_TRUE(overlay.transparent);
  const auto captions = captions_window_options({0, 0});
  EXPECT_FALSE(captions.visible);
  EXPECT_FALSE(captions.focused);
  EXPECT_FALSE(fixup_window_options().visible);
  // min_size is dereferenced, so the main window's options must set it.
  EXPECT_EQ(main_window_options().min_size->x, 700);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The events that a page's module scripts, and every module they import,
// pass to listen(): what the page will ever ask to hear.
std::set<std::string> events_listened_by(std::string_view page) {
  // A page is looked up at "/" plus its name. If the page is missing, the test fails and an empty
  // set is returned, so the caller's comparison fails too unless the window names no events.
  const auto html = find_asset("/" + std::string(page));
  EXPECT_TRUE(html) << page;
  if (!html) return {};
  // Module file names are always resolved in /src/, whether or not the tag writes the src/ prefix.
  const std::string folder = "/src/";  // every page's scripts live there
  // Only double-quoted module tags whose type attribute comes before src are matched. Their file
  // names must be word characters or hyphens ending in .js.
  const std::regex module_tag(R"re(<script type="module" src="(?:src/)?([\w-]+\.js)")re");
  // Only single-quoted relative imports from the same folder are followed.
  const std::regex import_from(R"re(from '\./([\w-]+\.js)')re");
  // The \b keeps names like unlisten( from matching, while obj.listen( still does. Only a
  // single-quoted first argument is taken.
  const std::regex listen_call(R"re(\blisten\('([^']+)')re");
  std::set<std::string> seen_modules;
  std::vector<std::string> to_read;
  const std::string html_text(html->bytes);
  for (std::sregex_iterator it(html_text.begin(), html_text.end(), module_tag), end; it != end; ++it)
    to_read.push_back((*it)[1]);
  std::set<std::string> events;
  // This is a depth-first walk over imports. The seen set makes a module imported from several
  // places, or caught in an import cycle, be read once.
  while (!to_read.empty()) {
    const std::string module = to_read.back();
    to_read.pop_back();
    if (!seen_modules.insert(module).second) continue;
    const auto script = find_asset(folder + module);
    EXPECT_TRUE(script) << module;
    // A missing module fails the test, but the walk goes on with the others.
    if (!script) continue;
    const std::string text(script->bytes);
    for (std::sregex_iterator it(text.begin(), text.end(), import_from), end; it != end; ++it)
      to_read.push_back((*it)[1]);
    for (std::sregex_iterator it(text.begin(), text.end(), listen_call), end; it != end; ++it)
      events.insert((*it)[1]);
  }
  return events;
}

// The comparison is on sets, so a named event no script listens for and a listened event the
// window leaves out both fail. Names repeated in page_events collapse.
TEST(WindowOptions, EachWindowNamesTheEventsItsPageListensFor) {
  for (const auto& options : {main_window_options(), overlay_window_options("overlay", {0, 0}),
                              fixup_window_options(), captions_window_options({0, 0})}) {
    // ASSERT stops at the first window with no list, since the lines below dereference it.
    ASSERT_TRUE(options.page_events) << options.label;
    const std::set<std::string> named(options.page_events->begin(), options.page_events->end());
    EXPECT_EQ(named, events_listened_by(options.page)) << options.label;
  }
}

}  // namespace
}  // namespace velmora
