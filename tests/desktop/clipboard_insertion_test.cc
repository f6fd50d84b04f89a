#include "desktop/clipboard_insertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "desktop/fake_input.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

enum class Before { Text, Image, Nothing };

void prepare(FakeClipboard& clipboard, Before before) {
  if (before == Before::Text) clipboard.copy_text_elsewhere("old text");
  if (before == Before::Image) clipboard.copy_image_elsewhere();
}

// The focused application: pastes on Ctrl+V, copies `selection` on Ctrl+C.
void act_as_target(FakeKeySynthesizerFactory& keys, FakeClipboard& clipboard,
                   std::optional<std::string> selection = std::nullopt) {
  keys.on_event([&clipboard, selection](const FakeKeyEvent& event) {
    if (event.key == "v" && event.direction == KeyDirection::Click) clipboard.fetch();
    if (event.key == "c" && event.direction == KeyDirection::Click && selection)
      clipboard.copy_text_elsewhere(*selection);
  });
}

TEST(PasteViaClipboard, ClipboardRightAfterTheCallAndAfterTheRestore) {
  const struct {
    Before before;
    std::optional<std::string> restored;
  } cases[] = {
      {Before::Text, "old text"},
      {Before::Image, std::nullopt},
      {Before::Nothing, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock(/*manual=*/true);
    prepare(clipboard, c.before);
    act_as_target(keys, clipboard);
    ClipboardInserter inserter(clipboard, keys, clock);

    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
    EXPECT_EQ(clipboard.text(), "dictated") << static_cast<int>(c.before);

    clock.wait_for_sleeper();
    EXPECT_EQ(clipboard.text(), "dictated") << "restored before 120 ms";
    clock.advance(120ms);
    inserter.wait_until_idle();
    EXPECT_EQ(clipboard.text(), c.restored) << static_cast<int>(c.before);
    EXPECT_FALSE(clipboard.holds_non_text());
  }
}

TEST(PasteViaClipboard, SendsControlVAfterReleasingHeldModifiers) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock;
  ClipboardInserter inserter(clipboard, keys, clock);
  ASSERT_TRUE(inserter.paste_via_clipboard("x").ok());
  inserter.wait_until_idle();
  EXPECT_THAT(keys.events(), ElementsAre(FakeKeyEvent{"modifiers", KeyDirection::Release},
                                         FakeKeyEvent{"Control", KeyDirection::Press},
                                         FakeKeyEvent{"v", KeyDirection::Click},
                                         FakeKeyEvent{"Control", KeyDirection::Release}));
}

TEST(PasteViaClipboard, PlacingFailsLeavesEverythingAsItWas) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock;
  clipboard.copy_text_elsewhere("old text");
  clipboard.fail_place("clipboard is busy");
  ClipboardInserter inserter(clipboard, keys, clock);

  auto result = inserter.paste_via_clipboard("dictated");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "clipboard is busy");
  EXPECT_EQ(clipboard.text(), "old text");
  EXPECT_TRUE(keys.events().empty());

  // The failed paste does not keep the clipboard to itself.
  clipboard.fail_place(std::nullopt);
  EXPECT_TRUE(inserter.paste_via_clipboard("next").ok());
}

TEST(PasteViaClipboard, KeyFailureKeepsTheTextAndReleasesWhatWasPressed) {
  // 0: modifiers, 1: Control press, 2: v click, 3: Control release.
  for (int failing = 0; failing < 4; ++failing) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    clipboard.copy_text_elsewhere("old text");
    keys.fail_event(failing, "cannot send keys");
    ClipboardInserter inserter(clipboard, keys, clock);

    auto result = inserter.paste_via_clipboard("dictated");
    ASSERT_FALSE(result.ok()) << failing;
    EXPECT_EQ(result.error(), "cannot send keys");
    inserter.wait_until_idle();
    EXPECT_EQ(clipboard.text(), "dictated") << "no restore after a failed chord, event " << failing;
    EXPECT_TRUE(keys.keys_left_down().empty()) << failing;
  }
}

TEST(PasteViaClipboard, SynthesizerCreationFailure) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock;
  keys.fail_create("no X display");
  ClipboardInserter inserter(clipboard, keys, clock);
  auto result = inserter.paste_via_clipboard("dictated");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no X display");
  EXPECT_EQ(clipboard.text(), "dictated");
}

TEST(PasteViaClipboard, TextStaysUntilTheTargetFetchesIt) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock(/*manual=*/true);
  clipboard.copy_text_elsewhere("old text");
  ClipboardInserter inserter(clipboard, keys, clock);  // the target does not paste at once

  ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
  clock.wait_for_sleeper();
  clock.advance(120ms);
  for (int i = 0; i < 5; ++i) {  // 220 ms after the chord
    clock.wait_for_sleeper();
    clock.advance(20ms);
  }
  clock.wait_for_sleeper();
  EXPECT_EQ(clipboard.text(), "dictated");
  EXPECT_EQ(clipboard.fetch(), "dictated");  // the target pastes late
  clock.advance(20ms);
  inserter.wait_until_idle();
  EXPECT_EQ(clipboard.text(), "old text");
}

TEST(PasteViaClipboard, RestoresAfterTheGracePeriodWhenNothingFetches) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock;
  clipboard.copy_text_elsewhere("old text");
  ClipboardInserter inserter(clipboard, keys, clock);
  ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
  inserter.wait_until_idle();
  EXPECT_EQ(clipboard.text(), "old text");
  EXPECT_EQ(clock.elapsed(), 1000ms);
}

TEST(PasteViaClipboard, NewerCopyByTheUserIsNeverOverwritten) {
  for (const Before before : {Before::Text, Before::Nothing}) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock(/*manual=*/true);
    prepare(clipboard, before);
    act_as_target(keys, clipboard);
    ClipboardInserter inserter(clipboard, keys, clock);

    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
    clock.wait_for_sleeper();
    clipboard.copy_text_elsewhere("copied meanwhile");
    clock.advance(120ms);
    inserter.wait_until_idle();
    EXPECT_EQ(clipboard.text(), "copied meanwhile");
  }
}

TEST(CaptureSelection, TimingAndClipboardAfterwards) {
  const struct {
    const char* name;
    Before before;
    int copies_on_read;  // polling read that first sees the copy; 0: the application copies nothing
    std::optional<std::string> selection;
    std::chrono::milliseconds elapsed;
    std::optional<std::string> clipboard_after;
  } cases[] = {
      {"nothing selected", Before::Text, 0, std::nullopt, 400ms, "old text"},
      {"copied on the third read", Before::Text, 3, "  picked words \n", 60ms, "old text"},
      {"copied on the first read", Before::Text, 1, "w", 20ms, "old text"},
      {"clipboard held no text", Before::Nothing, 2, "w", 40ms, std::nullopt},
      {"clipboard held an image", Before::Image, 0, std::nullopt, 400ms, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    prepare(clipboard, c.before);
    // Read 1 saves the clipboard and polling read k is read k + 1, so a copy
    // made after read k is first seen by polling read k.
    if (c.copies_on_read == 1) act_as_target(keys, clipboard, c.selection);
    if (c.copies_on_read > 1) {
      clipboard.on_read([&clipboard, &c](int number) {
        if (number == c.copies_on_read) clipboard.copy_text_elsewhere(*c.selection);
      });
    }
    ClipboardInserter inserter(clipboard, keys, clock);

    auto result = inserter.capture_selection();
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(*result, c.selection) << c.name;
    EXPECT_EQ(clock.elapsed(), c.elapsed) << c.name;
    EXPECT_EQ(clipboard.text(), c.clipboard_after) << c.name;
    EXPECT_EQ(clipboard.read_count(), 1 + static_cast<int>(c.elapsed / 20ms)) << c.name;
  }
}

TEST(CaptureSelection, SendsControlCWithAFreshSentinelOnTheClipboard) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock;
  std::vector<std::string> seen;
  keys.on_event([&](const FakeKeyEvent& event) {
    if (event.key == "c") seen.push_back(clipboard.text().value_or(""));
  });
  ClipboardInserter inserter(clipboard, keys, clock);
  ASSERT_TRUE(inserter.capture_selection().ok());
  clock.advance(1ms);
  ASSERT_TRUE(inserter.capture_selection().ok());

  ASSERT_EQ(seen.size(), 2u);
  const std::regex sentinel("__velmora_fixup_sentinel_[0-9]+__");
  EXPECT_TRUE(std::regex_match(seen[0], sentinel)) << seen[0];
  EXPECT_TRUE(std::regex_match(seen[1], sentinel)) << seen[1];
  EXPECT_NE(seen[0], seen[1]);
  const auto events = keys.events();
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 4),
              ElementsAre(FakeKeyEvent{"modifiers", KeyDirection::Release},
                          FakeKeyEvent{"Control", KeyDirection::Press}, FakeKeyEvent{"c", KeyDirection::Click},
                          FakeKeyEvent{"Control", KeyDirection::Release}));
}

TEST(CaptureSelection, UnreadableClipboardKeepsWaiting) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock;
  clipboard.copy_text_elsewhere("old text");
  clipboard.on_read([&](int number) {
    if (number == 2) clipboard.fail_read("clipboard is busy");
    if (number == 4) {
      clipboard.fail_read(std::nullopt);
      clipboard.copy_text_elsewhere("late");
    }
  });
  ClipboardInserter inserter(clipboard, keys, clock);
  auto result = inserter.capture_selection();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "late");
  EXPECT_EQ(clock.elapsed(), 80ms);
}

TEST(CaptureSelection, KeyFailurePutsTheClipboardBack) {
  for (const Before before : {Before::Text, Before::Nothing}) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    prepare(clipboard, before);
    keys.fail_event(2, "cannot send keys");
    ClipboardInserter inserter(clipboard, keys, clock);
    auto result = inserter.capture_selection();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "cannot send keys");
    EXPECT_EQ(clipboard.text(), before == Before::Text ? std::optional<std::string>("old text") : std::nullopt);
    EXPECT_TRUE(keys.keys_left_down().empty());
  }
}

TEST(ClipboardInserter, CaptureWaitsForThePendingRestore) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock(/*manual=*/true);
  clipboard.copy_text_elsewhere("old text");
  act_as_target(keys, clipboard, "selected");
  ClipboardInserter inserter(clipboard, keys, clock);

  ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
  const int reads_after_paste = clipboard.read_count();
  auto capture = std::async(std::launch::async, [&] { return inserter.capture_selection(); });
  clock.wait_for_sleeper();  // the restore thread
  EXPECT_EQ(capture.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clipboard.read_count(), reads_after_paste) << "the capture must not start during the paste";

  clock.advance(120ms);  // restore; then the capture runs and polls
  clock.wait_for_sleeper();
  clock.advance(20ms);
  auto result = capture.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "selected");
  // The capture saved the restored text, not the dictation.
  EXPECT_EQ(clipboard.text(), "old text");
}

TEST(ClipboardInserter, SecondPasteWaitsForTheFirstRestore) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock(/*manual=*/true);
  clipboard.copy_text_elsewhere("old text");
  act_as_target(keys, clipboard);
  ClipboardInserter inserter(clipboard, keys, clock);

  ASSERT_TRUE(inserter.paste_via_clipboard("first").ok());
  auto second = std::async(std::launch::async, [&] { return inserter.paste_via_clipboard("second"); });
  clock.wait_for_sleeper();
  clock.advance(120ms);
  ASSERT_TRUE(second.get().ok());
  clock.wait_for_sleeper();
  clock.advance(120ms);
  inserter.wait_until_idle();
  // Had the second paste saved "first", the user's text would be lost.
  EXPECT_EQ(clipboard.text(), "old text");
}

}  // namespace
}  // namespace velmora
