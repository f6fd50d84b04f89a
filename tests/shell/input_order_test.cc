// The order of a page window's input, with a page the test answers for: a
// click waits for the keys typed before it, and what comes meanwhile waits
// behind it.
#include "shell/input_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using Input = InputOrder::Input;

struct Window {
  std::vector<std::string> page;    // what reached the page, in order
  std::vector<std::uint64_t> asks;  // the counts the page was asked for
  bool timer = false;
  InputOrder order{{.ask_page = [this](std::uint64_t keys) { asks.push_back(keys); },
                    .start_timer = [this](std::chrono::milliseconds) { timer = true; },
                    .stop_timer = [this] { timer = false; }}};

  // The user's input, as the toolkit hands it over.
  void input(Input kind, const std::string& name) {
    if (order.goes_now(kind))
      page.push_back(name);
    else
      order.hold(kind, [this, name] { page.push_back(name); });
  }
  void keys(const std::string& letters) {
    for (char letter : letters) input(Input::KeyPress, std::string(1, letter));
  }
};

using Names = std::vector<std::string>;

TEST(InputOrder, AClickWaitsForTheKeysTypedBeforeIt) {
  Window window;
  window.keys("abc");
  window.input(Input::ButtonPress, "press Add");
  window.input(Input::Other, "release");
  window.keys("d");
  EXPECT_EQ(window.page, (Names{"a", "b", "c"}));
  EXPECT_EQ(window.asks, (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(window.timer);

  window.order.page_has_seen(2);  // catching up: still waiting
  EXPECT_EQ(window.page, (Names{"a", "b", "c"}));
  window.order.page_has_seen(3);
  EXPECT_EQ(window.page, (Names{"a", "b", "c", "press Add", "release", "d"}));
  EXPECT_FALSE(window.timer);
  EXPECT_EQ(window.order.waiting(), 0u);
}

TEST(InputOrder, AClickAfterKeysThePageHasSeenGoesAtOnce) {
  Window window;
  window.input(Input::ButtonPress, "press before any key");
  window.keys("ab");
  window.input(Input::ButtonPress, "press");
  window.order.page_has_seen(2);
  window.input(Input::Other, "release");
  window.input(Input::ButtonPress, "press again");  // no key since: nothing to wait for
  EXPECT_EQ(window.page, (Names{"press before any key", "a", "b", "press", "release", "press again"}));
  EXPECT_EQ(window.asks, (std::vector<std::uint64_t>{2}));
}

TEST(InputOrder, KeysHeldBehindAClickMakeTheNextClickWaitForThemToo) {
  Window window;
  window.keys("a");
  window.input(Input::ButtonPress, "press 1");
  window.keys("bc");
  window.input(Input::ButtonPress, "press 2");
  window.order.page_has_seen(1);
  EXPECT_EQ(window.page, (Names{"a", "press 1", "b", "c"}));
  EXPECT_EQ(window.asks, (std::vector<std::uint64_t>{1, 3}));
  window.order.page_has_seen(3);
  EXPECT_EQ(window.page, (Names{"a", "press 1", "b", "c", "press 2"}));
}

TEST(InputOrder, APageThatStopsSeeingKeysIsWaitedForOnlyUntilTheTimerEnds) {
  Window window;
  window.keys("ab");
  window.input(Input::ButtonPress, "press");
  window.order.give_up();
  EXPECT_EQ(window.page, (Names{"a", "b", "press"}));
  EXPECT_FALSE(window.timer);
  // The count starts again from what went: the next key and click wait as before.
  window.keys("c");
  window.input(Input::ButtonPress, "press 2");
  EXPECT_EQ(window.asks, (std::vector<std::uint64_t>{2, 3}));
}

TEST(InputOrder, ANewDocumentCountsAfreshAndReleasesWhatWaitedForTheOldOne) {
  Window window;
  window.keys("ab");
  window.input(Input::ButtonPress, "press");
  window.order.page_replaced();
  EXPECT_EQ(window.page, (Names{"a", "b", "press"}));
  EXPECT_FALSE(window.timer);
  window.keys("x");
  window.input(Input::ButtonPress, "press in the new page");
  EXPECT_EQ(window.asks, (std::vector<std::uint64_t>{2, 1}));
  // A count above what was handed on (keys of before the reload) is the most it can be.
  window.order.page_has_seen(40);
  EXPECT_EQ(window.page.back(), "press in the new page");
}

TEST(InputOrder, InputThatComesWhileHeldInputGoesOnQueuesBehindIt) {
  Window window;
  window.keys("a");
  window.order.hold(Input::ButtonPress, [&window] {
    window.page.push_back("press");
    window.input(Input::Other, "event made by the press");  // as a nested loop would hand one over
  });
  window.input(Input::Other, "release");
  window.order.page_has_seen(1);
  EXPECT_EQ(window.page, (Names{"a", "press", "release", "event made by the press"}));
}

}  // namespace
}  // namespace velmora
