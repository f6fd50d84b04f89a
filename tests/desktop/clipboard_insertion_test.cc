/*
 * Drives ClipboardInserter over fakes for the clipboard, the keys, the clock, the window in front
 * and the focused control. A paste places the text, releases held modifiers and presses the
 * window's paste chord. A thread of its own then sleeps 120 ms and wakes every 20 ms. It puts the
 * user's clipboard back 300 ms after the wake that first sees the target fetch, or at the fetch
 * wait (10 s by default), and tells the notifier when nothing fetched. A capture asks the focused
 * control, then a terminal's selection, and only then copies over a sentinel and polls every 20
 * ms. Each operation first waits for, or ends, a pending restore.
 */
#include "desktop/clipboard_insertion.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "desktop/fake_focus.h"
#include "desktop/fake_input.h"
#include "desktop/wait_clock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The clipboard's state before an operation; Nothing leaves the fake as it was constructed.
enum class Before { Text, Image, Page, Nothing };

// What a browser offers for a copied part of a page.
const std::vector<ClipboardTarget> kPageTargets{
    {"text/html", "text/html", 8, "<p>Hi <img src=\"a.png\"></p>"},
    {"UTF8_STRING", "UTF8_STRING", 8, "Hi"},
    {"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
};

// kPageTargets gives a clipboard of several targets whose text is "Hi", and "Hi" is the text that
// comes back after a restore.
void prepare(FakeClipboard& clipboard, Before before) {
  if (before == Before::Text) clipboard.copy_text_elsewhere("old text");
  if (before == Before::Image) clipboard.copy_image_elsewhere();
  if (before == Before::Page) clipboard.copy_targets_elsewhere(kPageTargets);
}

// The focused application: pastes on V (Ctrl+V or a terminal's chord) and
// Shift+Insert (the selection), copies `selection` on C.
void act_as_target(FakeKeySynthesizerFactory& keys, FakeClipboard& clipboard,
                   std::optional<std::string> selection = std::nullopt) {
  // Only clicks act, and modifier presses and releases do nothing, so each paste chord ends in
  // exactly one fetch, whatever its modifiers. Without a selection, the copy chord copies nothing
  // and a capture sees no copy.
  keys.on_event([&clipboard, selection](const FakeKeyEvent& event) {
    if (event.direction != KeyDirection::Click) return;
    if (event.key == "v") clipboard.fetch();
    if (event.key == "Insert") clipboard.fetch_selection();
    if (event.key == "c" && selection) clipboard.copy_text_elsewhere(*selection);
  });
}

// The chords in `events`, as "Control+Shift+v": the keys held down when a key
// is clicked. Checks on the way that every modifier is released, in reverse.
std::vector<std::string> chords_in(const std::vector<FakeKeyEvent>& events) {
  // held is a stack of pressed keys. The "modifiers" event, the release of whatever the user held,
  // is not a key and is skipped.
  std::vector<std::string> chords, held;
  for (const auto& event : events) {
    if (event.key == "modifiers") continue;
    if (event.direction == KeyDirection::Press) held.push_back(event.key);
    if (event.direction == KeyDirection::Release) {
      EXPECT_FALSE(held.empty() || held.back() != event.key) << "released out of order: " << event.key;
      // The key is popped even on a mismatch, so one error is reported once rather than again on
      // every later release.
      if (!held.empty()) held.pop_back();
    }
    if (event.direction == KeyDirection::Click) {
      std::string chord;
      for (const auto& key : held) chord += key + "+";
      chords.push_back(chord + event.key);
    }
  }
  // Every pressed key must be released by the end of the events.
  EXPECT_TRUE(held.empty());
  return chords;
}

// app_name takes the class name, and app_name is what the notifier is told.
ForegroundWindow window_of_class(std::string instance, std::string class_name, WindowOwner owner = {}) {
  ForegroundWindow window;
  window.app_name = class_name;
  window.class_instance = std::move(instance);
  window.class_name = std::move(class_name);
  window.owner = owner;
  return window;
}

using Chords = std::vector<std::string>;

// Manual clock: lets the restore thread run on, one sleep at a time, for `span`.
void run_for(FakeWaitClock& clock, std::chrono::milliseconds span, std::chrono::milliseconds step = 20ms) {
  // Waiting for the sleeper before each advance keeps a step from passing while the thread is not
  // yet asleep. A span of 280 ms is 14 steps; a span that is not a multiple of the step is rounded
  // up.
  for (std::chrono::milliseconds gone{0}; gone < span; gone += step) {
    clock.wait_for_sleeper();
    clock.advance(step);
  }
}

// The fake target fetches at the chord. The restore thread sees that fetch at its first wake, 120
// ms later, and restores 300 ms after that, at 420 ms. Text, no text, an image or a page all come
// back with the same targets as before.
TEST(PasteViaClipboard, ClipboardRightAfterTheCallAndAfterTheRestore) {
  const struct {
    Before before;
    std::optional<std::string> restored;
  } cases[] = {
      {Before::Text, "old text"},
      {Before::Image, std::nullopt},
      {Before::Page, "Hi"},
      {Before::Nothing, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock(/*manual=*/true);
    prepare(clipboard, c.before);
    const std::vector<ClipboardTarget> targets_before = clipboard.targets();
    act_as_target(keys, clipboard);
    ClipboardInserter inserter(clipboard, keys, clock);

    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
    EXPECT_EQ(clipboard.text(), "dictated") << static_cast<int>(c.before);

    // The restore thread is now asleep in its first delay, and the dictation is still in place.
    clock.wait_for_sleeper();
    EXPECT_EQ(clipboard.text(), "dictated") << "restored before 120 ms";
    clock.advance(120ms);
    // Fetched at the chord: it stays until the target has been quiet for 300 ms.
    run_for(clock, 280ms);
    EXPECT_EQ(clipboard.text(), "dictated") << "restored while the target may still fetch";
    // This last 20 ms completes the quiet period: 120 + 300 = 420 ms after the chord.
    run_for(clock, 20ms);
    inserter.wait_until_idle();
    // An image has no text, so its restored clipboard reads as nullopt while its targets still
    // match.
    EXPECT_EQ(clipboard.text(), c.restored) << static_cast<int>(c.before);
    EXPECT_EQ(clipboard.targets(), targets_before) << static_cast<int>(c.before);
  }
}

// With no window query, the chord is Control+v, preceded by the release of any held modifiers.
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

// An unknown or missing window pastes with Control+v. The terminal classes use their own chords,
// and one class pastes the selection with Shift+Insert.
TEST(PasteViaClipboard, PressesThePasteChordOfTheWindowInFront) {
  const struct {
    const char* name;
    Result<ForegroundWindow> window;
    Chords chords;
  } cases[] = {
      {"no window in front", Error{"no window is in front"}, {"Control+v"}},
      {"an editor", window_of_class("gedit", "Gedit"), {"Control+v"}},
      {"GNOME Terminal", window_of_class("gnome-terminal-server", "Gnome-terminal"), {"Control+Shift+v"}},
      {"Konsole", window_of_class("konsole", "konsole"), {"Control+Shift+v"}},
      {"rxvt-unicode", window_of_class("urxvt", "URxvt"), {"Control+Alt+v"}},
      {"xterm", window_of_class("xterm", "XTerm"), {"Shift+Insert"}},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    FakeForegroundWindowQuery front;
    front.set(c.window);
    act_as_target(keys, clipboard);
    ClipboardInserter inserter(clipboard, keys, clock, &front);
    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok()) << c.name;
    inserter.wait_until_idle();
    const auto events = keys.events();
    // Whatever the chord, the held modifiers are released first.
    EXPECT_EQ(events.front(), (FakeKeyEvent{"modifiers", KeyDirection::Release})) << c.name;
    EXPECT_EQ(chords_in(events), c.chords) << c.name;
  }
}

// xterm's Shift+Insert pastes the selection: the text goes there too, and the
// user's selection comes back with the clipboard.
TEST(PasteViaClipboard, IntoXTermThroughTheSelection) {
  // had_selection says whether another client held the selection before the paste.
  for (const bool had_selection : {true, false}) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock(/*manual=*/true);
    FakeForegroundWindowQuery front;
    // The window's owner is passed with the selection fetch, so that the fetch counts as the
    // target's own.
    const WindowOwner xterm{.pid = 41, .client = 0x400000};
    front.set(window_of_class("xterm", "XTerm", xterm));
    clipboard.copy_text_elsewhere("old text");
    if (had_selection) clipboard.select_elsewhere("selected before", {.pid = 7, .client = 0x600000});
    std::optional<std::string> pasted;
    keys.on_event([&](const FakeKeyEvent& event) {
      // This target pastes the selection, not the clipboard. The fetch happens inside the chord,
      // so pasted is set before paste_via_clipboard returns.
      if (event.key == "Insert") pasted = clipboard.fetch_selection(xterm);
    });
    ClipboardInserter inserter(clipboard, keys, clock, &front);

    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
    EXPECT_EQ(pasted, "dictated");
    EXPECT_EQ(clipboard.text(), "dictated");
    clock.wait_for_sleeper();
    clock.advance(120ms);
    // The fetch at the chord is seen at 120 ms and ends the quiet period at 420 ms.
    run_for(clock, 300ms);
    inserter.wait_until_idle();
    EXPECT_EQ(clipboard.text(), "old text");
    // The selection comes back with the clipboard; if none was held before, it is empty again.
    EXPECT_EQ(clipboard.selection(),
              had_selection ? std::optional<std::string>("selected before") : std::nullopt);
  }
}

// When the selection cannot be taken, the call fails with that error before any key is sent, and
// the clipboard still holds the user's text.
TEST(PasteViaClipboard, IntoXTermSendsNothingWhenTheSelectionCannotBeTaken) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock;
  FakeForegroundWindowQuery front;
  front.set(window_of_class("xterm", "XTerm"));
  clipboard.copy_text_elsewhere("old text");
  clipboard.fail_place_selection("cannot take the selection");
  ClipboardInserter inserter(clipboard, keys, clock, &front);
  auto result = inserter.paste_via_clipboard("dictated");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "cannot take the selection");
  EXPECT_TRUE(keys.events().empty());
  EXPECT_EQ(clipboard.text(), "old text");
}

// A failed place changes nothing: the user's text stays and no key is sent.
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
  // Once placing is allowed again, a new paste succeeds, so the failure left nothing pending.
  EXPECT_TRUE(inserter.paste_via_clipboard("next").ok());
}

TEST(PasteViaClipboard, KeyFailureKeepsTheTextAndReleasesWhatWasPressed) {
  // 0: modifiers, 1: Control press, 2: v click, 3: Control release.
  for (int failing = 0; failing < 4; ++failing) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    clipboard.copy_text_elsewhere("old text");
    // fail_event(n) makes the nth event fail, counting from 0 as listed above.
    keys.fail_event(failing, "cannot send keys");
    ClipboardInserter inserter(clipboard, keys, clock);

    auto result = inserter.paste_via_clipboard("dictated");
    ASSERT_FALSE(result.ok()) << failing;
    EXPECT_EQ(result.error(), "cannot send keys");
    inserter.wait_until_idle();
    EXPECT_EQ(clipboard.text(), "dictated") << "no restore after a failed chord, event " << failing;
    // keys_left_down() must be empty for every failing index, the Control release included.
    EXPECT_TRUE(keys.keys_left_down().empty()) << failing;
  }
}

// Creating the synthesizer fails after the text is placed. The error comes back, the dictation
// stays on the clipboard, and nothing restores it.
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

// This target does not fetch at the chord, so only the fetch made by hand can end the wait.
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
  // This late fetch at 220 ms is seen at the 240 ms wake, so the restore comes 300 ms later, at
  // 540 ms.
  EXPECT_EQ(clipboard.fetch(), "dictated");  // the target pastes late
  run_for(clock, 300ms);
  // At 520 ms the quiet period is still 20 ms short.
  EXPECT_EQ(clipboard.text(), "dictated");
  run_for(clock, 20ms);
  inserter.wait_until_idle();
  EXPECT_EQ(clipboard.text(), "old text");
}

// A browser fetches the text for the paste event and again to insert it: the
// second fetch must find the dictation, not the restored text.
TEST(PasteViaClipboard, EveryFetchStartsTheQuietPeriodAgain) {
  // The fetch at 380 ms is seen at 400 ms, and the one at 660 ms is seen at 680 ms. Each starts
  // 300 ms of quiet again, so the restore comes at 980 ms, the end of the last run_for.
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock(/*manual=*/true);
  clipboard.copy_text_elsewhere("old text");
  act_as_target(keys, clipboard);  // the first fetch, at the chord
  ClipboardInserter inserter(clipboard, keys, clock);

  ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
  clock.wait_for_sleeper();
  clock.advance(120ms);
  run_for(clock, 260ms);
  clock.wait_for_sleeper();                  // each fetch comes while the restore sleeps
  EXPECT_EQ(clipboard.fetch(), "dictated");  // 380 ms after the chord
  run_for(clock, 280ms);
  clock.wait_for_sleeper();
  EXPECT_EQ(clipboard.fetch(), "dictated");  // 660 ms
  run_for(clock, 320ms);
  inserter.wait_until_idle();
  EXPECT_EQ(clipboard.text(), "old text");
}

// A busy machine's target may handle the chord seconds late: the text stays
// for it, and only a paste that nothing fetched in all that time is told.
TEST(PasteViaClipboard, WaitsLongForTheFirstFetchAndTellsWhenNoneCame) {
  // done_at is the time of the restore after the chord. The loop steps the clock the way the
  // restore thread sleeps: 120 ms first, then 20 ms.
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> fetch_at;  // after the chord
    bool copy_meanwhile;
    std::string restored;
    std::chrono::milliseconds done_at;
    bool told;
  } cases[] = {
      {"fetched 3 s late", 3000ms, false, "old text", 3320ms, false},
      {"fetched just in time", 9980ms, false, "old text", 10000ms, false},
      {"never fetched", std::nullopt, false, "old text", 10000ms, true},
      {"the user copied meanwhile", std::nullopt, true, "copied meanwhile", 120ms, false},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock(/*manual=*/true);
    FakeForegroundWindowQuery front;
    front.set(window_of_class("mousepad", "Mousepad"));
    clipboard.copy_text_elsewhere("old text");
    std::vector<std::string> told;
    // The last argument is told the window's app_name and the text when a paste's fetch wait runs
    // out with no fetch.
    ClipboardInserter inserter(
        clipboard, keys, clock, &front, {}, nullptr,
        [&](const std::string& app, const std::string& text) { told.push_back(app + ": " + text); });
    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok()) << c.name;
    const auto chord = clock.now();
    std::optional<std::string> fetched;
    // At each wake, clock.now() - chord is 0, 120, 140 and so on. Until done_at, the dictation
    // must be on the clipboard.
    for (auto step = 120ms; clock.now() - chord < c.done_at; step = 20ms) {
      clock.wait_for_sleeper();
      // The copy is made before the first delay ends. At its first wake the restore finds the
      // clipboard is no longer its own and ends at 120 ms, neither restoring nor telling.
      if (c.copy_meanwhile && clock.now() == chord) clipboard.copy_text_elsewhere("copied meanwhile");
      if (!c.copy_meanwhile) {
        ASSERT_EQ(clipboard.text(), "dictated") << c.name << " at " << (clock.now() - chord).count();
      }
      // The fetch is made at the first wake at or past fetch_at, so it comes at exactly 3000 ms or
      // 9980 ms.
      if (c.fetch_at && !fetched && clock.now() - chord >= *c.fetch_at) fetched = clipboard.fetch();
      clock.advance(step);
    }
    inserter.wait_until_idle();
    if (c.fetch_at) {
      EXPECT_EQ(fetched, "dictated") << c.name;
    }
    EXPECT_EQ(clipboard.text(), c.restored) << c.name;
    // The restore time is pinned to the step. A fetch at 3000 ms is seen at 3020 ms and restored
    // at 3320 ms. A fetch at 9980 ms keeps the paste from being told, but the restore still ends
    // at the 10 s bound.
    EXPECT_EQ(clock.now() - chord, c.done_at) << c.name;
    EXPECT_EQ(told, c.told ? std::vector<std::string>{"Mousepad: dictated"} : std::vector<std::string>{})
        << c.name;
  }
}

// A quit gives the text being pasted to its target until the quit's own
// limit, told before the paste or during its wait, and no longer; it does
// not tell of a paste it cut short.
TEST(PasteViaClipboard, AQuitWaitsForTheFetchUntilItsLimitAlone) {
  // A quit's deadline, set with wait_for_fetches_until, takes the place of the fetch wait. It
  // keeps the 120 ms delay and the quiet period after a fetch: a fetch at 400 ms is restored at
  // 720 ms.
  const struct {
    const char* name;
    std::chrono::milliseconds told_at;  // after the chord
    std::chrono::milliseconds limit;    // after the chord
    std::optional<std::chrono::milliseconds> fetch_at;
    std::chrono::milliseconds done_at;
  } cases[] = {
      {"no time left: after the delay alone", 0ms, 0ms, std::nullopt, 120ms},
      {"fetched 400 ms late", 0ms, 2000ms, 400ms, 720ms},
      {"never fetched", 0ms, 2000ms, std::nullopt, 2000ms},
      {"told during the wait", 1000ms, 1500ms, std::nullopt, 1500ms},
      {"fetched after the limit", 0ms, 1000ms, 1400ms, 1000ms},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock(/*manual=*/true);
    clipboard.copy_text_elsewhere("old text");
    bool told = false;
    ClipboardInserter inserter(clipboard, keys, clock, nullptr, {}, nullptr,
                               [&](const std::string&, const std::string&) { told = true; });
    const auto chord = clock.now();
    // A told_at of 0 sets the deadline before the paste starts; any other value sets it at the
    // wake that many milliseconds after the chord.
    if (c.told_at == 0ms) inserter.wait_for_fetches_until(chord + c.limit);
    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok()) << c.name;
    std::optional<std::string> fetched;
    for (auto step = 120ms; clock.now() - chord < c.done_at; step = 20ms) {
      clock.wait_for_sleeper();
      if (clock.now() - chord == c.told_at && c.told_at > 0ms)
        inserter.wait_for_fetches_until(chord + c.limit);
      if (c.fetch_at && !fetched && clock.now() - chord >= *c.fetch_at) fetched = clipboard.fetch();
      ASSERT_EQ(clipboard.text(), "dictated") << c.name << " at " << (clock.now() - chord).count();
      clock.advance(step);
    }
    inserter.wait_until_idle();
    EXPECT_EQ(clipboard.text(), "old text") << c.name;
    EXPECT_EQ(clock.now() - chord, c.done_at) << c.name;
    // A fetch planned after the limit never runs, because the loop ends at done_at.
    if (c.fetch_at && *c.fetch_at < c.limit) {
      EXPECT_EQ(fetched, "dictated") << c.name;
    }
    // A quit's cut-off never tells, even when nothing fetched.
    EXPECT_FALSE(told) << c.name;
  }
}

// Only the target's own fetches count, from any window of its client or
// process: a clipboard manager that reads every new text, or the clipboard
// every so often, neither ends the wait nor draws it out. Nobody knows the
// target without a window in front: then any fetch counts.
TEST(PasteViaClipboard, OnlyTheTargetsOwnFetchesCount) {
  // These are the target's window and a clipboard manager, each a process and an X client. The
  // cases show that a fetch counts as the target's when its client matches the window's, or when
  // its pid does.
  const WindowOwner mousepad{.pid = 41, .client = 0x400000};
  const WindowOwner manager{.pid = 99, .client = 0x600000};
  const struct {
    const char* name;
    bool window_in_front;
    WindowOwner target_fetches_with;
    std::optional<std::chrono::milliseconds> target_fetch_at;  // after the chord
    std::optional<std::chrono::milliseconds> manager_every;    // reads the clipboard this often
    bool manager_reads_at_once;                                // when the text is placed
    std::chrono::milliseconds done_at;
    bool told;
  } cases[] = {
      {"1 s late, a manager reading every 200 ms", true, mousepad, 1000ms, 200ms, true, 1320ms, false},
      {"3 s late, a manager reading every 200 ms", true, mousepad, 3000ms, 200ms, true, 3320ms, false},
      {"at once, a manager reading every 20 ms", true, mousepad, 0ms, 20ms, false, 420ms, false},
      {"by its client, its process unknown",
       true,
       {.pid = 0, .client = 0x400000},
       1000ms,
       {},
       false,
       1320ms,
       false},
      {"by another client of its process",
       true,
       {.pid = 41, .client = 0x800000},
       1000ms,
       {},
       false,
       1320ms,
       false},
      {"never, a manager reading every 200 ms", true, mousepad, {}, 200ms, true, 10000ms, true},
      {"never, a manager reading at once", true, mousepad, {}, {}, true, 10000ms, true},
      {"no window in front, a manager reading at once", false, mousepad, {}, {}, true, 420ms, false},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock(/*manual=*/true);
    FakeForegroundWindowQuery front;
    if (c.window_in_front) {
      front.set(window_of_class("mousepad", "Mousepad", mousepad));
    } else {
      front.set(Error{"no window is in front"});
    }
    clipboard.copy_text_elsewhere("old text");
    std::vector<std::string> told;
    ClipboardInserter inserter(clipboard, keys, clock, &front, {}, nullptr,
                               [&](const std::string& app, const std::string&) { told.push_back(app); });
    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok()) << c.name;
    const auto chord = clock.now();
    std::optional<std::string> fetched;
    for (auto step = 120ms; clock.now() - chord < c.done_at; step = 20ms) {
      clock.wait_for_sleeper();
      const auto since = clock.now() - chord;
      ASSERT_EQ(clipboard.text(), "dictated") << c.name << " at " << since.count();
      // The manager reads at the chord when it reads at once, and at every positive multiple of
      // its period. With wakes at 120 ms, 140 ms and so on, every multiple of 200 ms and of 20 ms
      // is reached.
      const bool manager_reads = (c.manager_reads_at_once && since == 0ms) ||
                                 (c.manager_every && since > 0ms && since % *c.manager_every == 0ms);
      if (manager_reads) {
        // The manager also gets the dictation, but its reads neither end the wait nor prolong it.
        // A target fetch at once still restores at 420 ms, even with the manager reading every 20
        // ms.
        EXPECT_EQ(clipboard.fetch(manager), "dictated") << c.name;
      }
      if (c.target_fetch_at && !fetched && since >= *c.target_fetch_at)
        fetched = clipboard.fetch(c.target_fetches_with);
      clock.advance(step);
    }
    inserter.wait_until_idle();
    if (c.target_fetch_at) {
      EXPECT_EQ(fetched, "dictated") << c.name;
    }
    EXPECT_EQ(clipboard.text(), "old text") << c.name;
    EXPECT_EQ(clock.now() - chord, c.done_at) << c.name;
    // With no window in front, any fetch counts, so the manager's read at the chord leads to a
    // restore at 420 ms.
    EXPECT_EQ(told, c.told ? std::vector<std::string>{"Mousepad"} : std::vector<std::string>{}) << c.name;
  }
}

// An open menu holds the keyboard and would take the chord itself: the paste
// waits for it to let go, the user's clipboard untouched meanwhile, up to the
// fetch wait. One that never lets go (or a quit meanwhile) is told, and
// nothing is placed or sent.
TEST(PasteViaClipboard, WaitsForAKeyboardGrabElsewhereToEnd) {
  // let_go_at is when the grab ends, and chord_at is when the v click came, both measured on the
  // clock's elapsed time.
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> let_go_at;
    bool quit_meanwhile;
    std::optional<std::chrono::milliseconds> chord_at;
    bool told;
  } cases[] = {
      {"let go after 2 s", 2000ms, false, 2000ms, false},
      {"let go just in time", 9980ms, false, 9980ms, false},
      {"never let go", std::nullopt, false, std::nullopt, true},
      {"a quit meanwhile", std::nullopt, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    FakeForegroundWindowQuery front;
    front.set(window_of_class("mousepad", "Mousepad"));
    clipboard.copy_text_elsewhere("old text");
    std::vector<std::string> told;
    ClipboardInserter inserter(clipboard, keys, clock, &front, {}, nullptr,
                               [&](const std::string& app, const std::string&) { told.push_back(app); });
    std::optional<std::chrono::milliseconds> chord_at;
    std::optional<std::string> pasted;
    keys.on_event([&](const FakeKeyEvent& event) {
      if (event.key != "v" || event.direction != KeyDirection::Click) return;
      chord_at = clock.elapsed();
      pasted = clipboard.fetch();
    });
    std::set<std::optional<std::string>> while_held;
    // The grab check runs while the paste waits. Each call records the clipboard, which must only
    // ever hold the user's text, so nothing is placed before the grab ends.
    keys.grab_elsewhere([&] {
      const bool held = !c.let_go_at || clock.elapsed() < *c.let_go_at;
      if (held) while_held.insert(clipboard.text());
      // A quit whose deadline is the current time ends the wait at 1000 ms.
      if (c.quit_meanwhile && clock.elapsed() >= 1000ms) inserter.wait_for_fetches_until(clock.now());
      return held;
    });

    ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok()) << c.name;
    // The wait for the grab happens inside paste_via_clipboard, so the time it returns shows how
    // long it waited: 10 s when the grab is never let go.
    const auto returned_at = clock.elapsed();
    inserter.wait_until_idle();
    EXPECT_EQ(while_held, std::set<std::optional<std::string>>{"old text"}) << c.name;
    EXPECT_EQ(chord_at, c.chord_at) << c.name;
    if (c.chord_at) {
      EXPECT_EQ(pasted, "dictated") << c.name;
    } else {
      EXPECT_TRUE(keys.events().empty()) << c.name;
      // Once it gives up, the paste has not even read the clipboard to save it.
      EXPECT_EQ(clipboard.read_count(), 0) << c.name << ": the clipboard was touched";
      EXPECT_EQ(returned_at, c.quit_meanwhile ? 1000ms : 10000ms) << c.name;
    }
    EXPECT_EQ(clipboard.text(), "old text") << c.name;
    EXPECT_EQ(told, c.told ? std::vector<std::string>{"Mousepad"} : std::vector<std::string>{}) << c.name;
  }
}

// The user's copy lands during the 120 ms delay. The restore finds it and leaves it, whether the
// clipboard held text or nothing before.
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

// Read 1 saves the clipboard, then a read comes every 20 ms for up to 400 ms. So read_count is 1 +
// elapsed / 20 ms: 21 when nothing is copied, and 4 for a copy seen on the third polling read at
// 60 ms. The selection comes back unchanged, spaces included, and the clipboard comes back as it
// was.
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
      {"copied on the third read", Before::Text, 3, "  picked words ", 60ms, "old text"},
      {"copied on the first read", Before::Text, 1, "w", 20ms, "old text"},
      {"clipboard held no text", Before::Nothing, 2, "w", 40ms, std::nullopt},
      {"clipboard held an image", Before::Image, 0, std::nullopt, 400ms, std::nullopt},
      {"clipboard held part of a page", Before::Page, 2, "w", 40ms, "Hi"},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    prepare(clipboard, c.before);
    const std::vector<ClipboardTarget> targets_before = clipboard.targets();
    // Read 1 saves the clipboard and polling read k is read k + 1, so a copy
    // made after read k is first seen by polling read k.
    if (c.copies_on_read == 1) act_as_target(keys, clipboard, c.selection);
    if (c.copies_on_read > 1) {
      // The callback gets each read's number and makes the copy at the chosen read.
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
    EXPECT_EQ(clipboard.targets(), targets_before) << c.name;
    EXPECT_EQ(clipboard.read_count(), 1 + static_cast<int>(c.elapsed / 20ms)) << c.name;
  }
}

// A terminal's line selection ends with a line break, which would run the
// line where it is pasted: one is dropped, whichever way the text came.
TEST(CaptureSelection, DropsOneLineBreakAtTheEnd) {
  // Only one trailing break is dropped, and a CR LF pair counts as one. A lone break gives an
  // empty string rather than no text.
  const struct {
    std::string selected;
    std::string captured;
  } cases[] = {
      {"ls -l\n", "ls -l"},
      {"ls -l\r\n", "ls -l"},
      {"two\nlines\n\n", "two\nlines\n"},
      {"  spaced \n", "  spaced "},
      {"\n", ""},
      {"no break", "no break"},
      {"inner\nbreak", "inner\nbreak"},
  };
  const WindowOwner terminal{.pid = 41, .client = 0x400000};
  for (const auto& c : cases) {
    // When held_by_the_app is true, the terminal holds the text as its current selection and no
    // chord is sent; otherwise the copy chord gives it.
    for (const bool held_by_the_app : {true, false}) {
      FakeClipboard clipboard;
      FakeKeySynthesizerFactory keys;
      FakeWaitClock clock;
      FakeForegroundWindowQuery front;
      front.set(window_of_class("xfce4-terminal", "Xfce4-terminal", terminal));
      if (held_by_the_app) clipboard.select_elsewhere(c.selected, terminal);
      act_as_target(keys, clipboard, c.selected);  // else copied with its chord
      ClipboardInserter inserter(clipboard, keys, clock, &front);
      auto result = inserter.capture_selection();
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.captured) << c.selected << (held_by_the_app ? " selected" : " copied");
      EXPECT_EQ(chords_in(keys.events()).empty(), held_by_the_app);
    }
  }
}

// The sentinel is whatever the clipboard holds when C is clicked. Each capture places a new one,
// so the two clicks see different text.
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
  EXPECT_THAT(
      std::vector(events.begin(), events.begin() + 4),
      ElementsAre(FakeKeyEvent{"modifiers", KeyDirection::Release},
                  FakeKeyEvent{"Control", KeyDirection::Press}, FakeKeyEvent{"c", KeyDirection::Click},
                  FakeKeyEvent{"Control", KeyDirection::Release}));
}

// A terminal's current selection, with no key and the clipboard untouched;
// only then its copy chord. Any other application's current selection is not
// what is selected now (a browser serves it still once it is cleared): it is
// copied with its chord.
TEST(CaptureSelection, TakesTheCurrentSelectionOfATerminalOnly) {
  // Only a terminal's current selection is taken as it is, and only when it is held by the
  // terminal's process or client. An editor's selection is copied with its chord even when its own
  // client holds it, and so are an empty selection and another application's. The class that
  // pastes with Shift+Insert has no copy chord, so with nothing selected it gives no text and no
  // key.
  const WindowOwner editor{.pid = 41, .client = 0x400000};
  const struct {
    const char* name;
    Result<ForegroundWindow> window;
    std::optional<std::string> selected;  // the current selection
    WindowOwner holder;                   // and what holds it
    std::optional<std::string> result;
    Chords chords;
  } cases[] = {
      {"held by the window's client",
       window_of_class("gedit", "Gedit", editor),
       "from the selection",
       {.pid = 0, .client = 0x400000},
       "copied",
       {"Control+c"}},
      {"held by another client of its process",
       window_of_class("chromium", "Chromium", editor),
       "from the selection",
       {.pid = 41, .client = 0x800000},
       "copied",
       {"Control+c"}},
      {"held in a terminal", window_of_class("konsole", "konsole", editor), "ls -l", editor, "ls -l", {}},
      {"held by another client of a terminal's process",
       window_of_class("xfce4-terminal", "Xfce4-terminal", editor),
       "ls -l",
       {.pid = 41, .client = 0x800000},
       "ls -l",
       {}},
      {"held by another application",
       window_of_class("gedit", "Gedit", editor),
       "elsewhere",
       {.pid = 99, .client = 0x800000},
       "copied",
       {"Control+c"}},
      {"nothing selected",
       window_of_class("gedit", "Gedit", editor),
       std::nullopt,
       {},
       "copied",
       {"Control+c"}},
      {"an empty selection", window_of_class("gedit", "Gedit", editor), "", editor, "copied", {"Control+c"}},
      {"nothing selected in a terminal",
       window_of_class("konsole", "konsole", editor),
       std::nullopt,
       {},
       "copied",
       {"Control+Shift+c"}},
      {"another's selection in urxvt",
       window_of_class("urxvt", "URxvt", editor),
       "elsewhere",
       {.pid = 99, .client = 0x800000},
       "copied",
       {"Control+Alt+c"}},
      {"nothing selected in xterm",
       window_of_class("xterm", "XTerm", editor),
       std::nullopt,
       {},
       std::nullopt,
       {}},
      {"no window in front",
       Error{"no window is in front"},
       "selected somewhere",
       editor,
       "copied",
       {"Control+c"}},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    FakeForegroundWindowQuery front;
    front.set(c.window);
    clipboard.copy_text_elsewhere("old text");
    if (c.selected) clipboard.select_elsewhere(*c.selected, c.holder);
    // The target answers any copy chord with "copied", so a result of "copied" means the chord was
    // used.
    act_as_target(keys, clipboard, "copied");
    ClipboardInserter inserter(clipboard, keys, clock, &front);

    auto result = inserter.capture_selection();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.result) << c.name;
    EXPECT_EQ(chords_in(keys.events()), c.chords) << c.name;
    EXPECT_EQ(clipboard.text(), "old text") << c.name;
    // With no chord, the capture did not even read the clipboard.
    if (c.chords.empty()) {
      EXPECT_EQ(clipboard.read_count(), 0) << c.name << ": the clipboard was touched";
    }
    // The capture never changes the current selection, whether it took it or not.
    EXPECT_EQ(clipboard.selection(), c.selected) << c.name;
  }
}

// The focused control of the application in front tells what is selected in
// it, before a chord is tried: "nothing" is an answer too, and costs no wait.
// A control of another process, or one in a terminal, does not speak for the
// application; nor does the application's current selection, ever.
TEST(CaptureSelection, AsksTheFocusedControlOfTheAppInFrontFirst) {
  // The control's answer counts only when its pid is the window's and the window is not a
  // terminal's. A line break at the end of its text is dropped, and no selection or an empty one
  // is an answer of nothing. Otherwise the copy chord is used, never the editor's current
  // selection.
  const WindowOwner editor{.pid = 41, .client = 0x400000};
  const struct {
    const char* name;
    ForegroundWindow window;
    std::optional<FocusedSelection> told;
    std::optional<std::string> primary;  // held by the editor
    std::optional<std::string> result;
    Chords chords;
  } cases[] = {
      {"a selection in the control",
       window_of_class("gedit", "Gedit", editor),
       FocusedSelection{.pid = 41, .text = "from the control"},
       "from the primary",
       "from the control",
       {}},
      {"a line selected in the control",
       window_of_class("gedit", "Gedit", editor),
       FocusedSelection{.pid = 41, .text = "one line\n"},
       std::nullopt,
       "one line",
       {}},
      {"nothing selected in the control",
       window_of_class("gedit", "Gedit", editor),
       FocusedSelection{.pid = 41},
       "an old selection",
       std::nullopt,
       {}},
      {"an empty selection in the control",
       window_of_class("gedit", "Gedit", editor),
       FocusedSelection{.pid = 41, .text = ""},
       std::nullopt,
       std::nullopt,
       {}},
      {"the control cannot tell",
       window_of_class("gedit", "Gedit", editor),
       std::nullopt,
       "from the primary",
       "copied",
       {"Control+c"}},
      {"a control of another process, the app holding the primary",
       window_of_class("gedit", "Gedit", editor),
       FocusedSelection{.pid = 77, .text = "elsewhere"},
       "from the primary",
       "copied",
       {"Control+c"}},
      {"the control cannot tell, nothing in the primary",
       window_of_class("gedit", "Gedit", editor),
       std::nullopt,
       std::nullopt,
       "copied",
       {"Control+c"}},
      {"a control of another process",
       window_of_class("gedit", "Gedit", editor),
       FocusedSelection{.pid = 77},
       std::nullopt,
       "copied",
       {"Control+c"}},
      {"a window of no known process",
       window_of_class("gedit", "Gedit", {.client = 0x400000}),
       FocusedSelection{.pid = 0},
       std::nullopt,
       "copied",
       {"Control+c"}},
      {"a terminal's control",
       window_of_class("konsole", "konsole", editor),
       FocusedSelection{.pid = 41},
       std::nullopt,
       "copied",
       {"Control+Shift+c"}},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    FakeForegroundWindowQuery front;
    FakeAccessibilityReader focus;
    front.set(c.window);
    focus.set_selection(c.told);
    clipboard.copy_text_elsewhere("old text");
    if (c.primary) clipboard.select_elsewhere(*c.primary, editor);
    act_as_target(keys, clipboard, "copied");
    ClipboardInserter inserter(clipboard, keys, clock, &front, {}, &focus);

    auto result = inserter.capture_selection();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.result) << c.name;
    EXPECT_EQ(chords_in(keys.events()), c.chords) << c.name;
    EXPECT_EQ(clipboard.text(), "old text") << c.name;
    if (c.chords.empty()) {
      // An answer from the control costs no polling: no time passes and the clipboard is not read.
      EXPECT_EQ(clock.elapsed(), 0ms) << c.name;
      EXPECT_EQ(clipboard.read_count(), 0) << c.name << ": the clipboard was touched";
    }
  }
}

// However it is told, a selection is cut to what the accessibility helper
// sends of a text, never inside a character.
TEST(CaptureSelection, CutsALongSelectionToWhatTheHelperSends) {
  // kMaxSelectionChars - 1 letters come first, then two characters that take more than one byte in
  // UTF-8, then 1 MiB more. The cut keeps the first of the two whole, for kMaxSelectionChars
  // characters in all.
  const std::string long_selection =
      std::string(kMaxSelectionChars - 1, 'a') + "\u00E9\u00E9" + std::string(1 << 20, 'b');
  const std::string cut = std::string(kMaxSelectionChars - 1, 'a') + "\u00E9";
  const WindowOwner app{.pid = 41, .client = 0x400000};
  const struct {
    const char* name;
    ForegroundWindow window;
    bool told;      // by the focused control
    bool selected;  // the app holds it as its current selection
  } cases[] = {
      {"copied", window_of_class("gedit", "Gedit", app), false, false},
      {"told by the control", window_of_class("gedit", "Gedit", app), true, false},
      {"a terminal's selection", window_of_class("konsole", "konsole", app), false, true},
      {"copied in a terminal", window_of_class("konsole", "konsole", app), false, false},
  };
  // The selection is cut the same way however it arrives: copied, told by the control, taken as a
  // terminal's selection, or copied in a terminal.
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    FakeForegroundWindowQuery front;
    FakeAccessibilityReader focus;
    front.set(c.window);
    if (c.told) focus.set_selection(FocusedSelection{.pid = 41, .text = long_selection});
    if (c.selected) clipboard.select_elsewhere(long_selection, app);
    act_as_target(keys, clipboard, long_selection);
    ClipboardInserter inserter(clipboard, keys, clock, &front, {}, &focus);

    auto result = inserter.capture_selection();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    ASSERT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ(**result, cut) << c.name;
  }
}

// Reads that fail while polling neither end the capture nor count as a copy. The text copied at
// read 4 is first seen by the polling read at 80 ms.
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

// An application that has taken the clipboard with its copy but is slow to
// hand the text over (a large one) is waited for beyond the usual wait, up to
// a bound.
TEST(CaptureSelection, WaitsLongerForACopyThatHasTakenTheClipboard) {
  // A copy that has taken the clipboard but cannot be read yet is polled past the usual 400 ms. It
  // is read at 600 ms when it becomes readable after read 30, or given up with no text at 2400 ms.
  const struct {
    const char* name;
    int readable_after;  // the read after which the copy can be read
    std::optional<std::string> result;
    std::chrono::milliseconds elapsed;
  } cases[] = {
      {"handed over after 600 ms", 30, "large copy", 600ms},
      {"never handed over", 1000, std::nullopt, 2400ms},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    FakeWaitClock clock;
    clipboard.copy_text_elsewhere("old text");
    keys.on_event([&clipboard](const FakeKeyEvent& event) {
      if (event.key != "c" || event.direction != KeyDirection::Click) return;
      clipboard.copy_text_elsewhere("large copy");
      // The copy takes the clipboard at once, but its reads fail until on_read clears the failure.
      clipboard.fail_read("the owner is still writing");
    });
    clipboard.on_read([&](int number) {
      if (number == c.readable_after) clipboard.fail_read(std::nullopt);
    });
    ClipboardInserter inserter(clipboard, keys, clock);
    auto result = inserter.capture_selection();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.result) << c.name;
    EXPECT_EQ(clock.elapsed(), c.elapsed) << c.name;
    // Either way, the user's text is back.
    EXPECT_EQ(clipboard.text(), "old text") << c.name;
  }
}

// Event 2 is the c click. Its failure returns the error, puts back the user's clipboard (text or
// nothing) and leaves no key down.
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
    EXPECT_EQ(clipboard.text(),
              before == Before::Text ? std::optional<std::string>("old text") : std::nullopt);
    EXPECT_TRUE(keys.keys_left_down().empty());
  }
}

// A capture started while a paste's restore is pending blocks until that restore is done.
TEST(ClipboardInserter, CaptureWaitsForThePendingRestore) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock(/*manual=*/true);
  clipboard.copy_text_elsewhere("old text");
  act_as_target(keys, clipboard, "selected");
  ClipboardInserter inserter(clipboard, keys, clock);

  ASSERT_TRUE(inserter.paste_via_clipboard("dictated").ok());
  const int reads_after_paste = clipboard.read_count();
  // The capture runs on another thread because it blocks.
  auto capture = std::async(std::launch::async, [&] { return inserter.capture_selection(); });
  clock.wait_for_sleeper();  // the restore thread
  // After 50 ms of real time, with the restore still asleep, the capture has neither returned nor
  // read the clipboard.
  EXPECT_EQ(capture.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clipboard.read_count(), reads_after_paste) << "the capture must not start during the paste";

  clock.advance(120ms);
  // After the restore at 420 ms, the capture saves and copies, and the 20 ms step below lets its
  // first poll see the copy.
  run_for(clock, 300ms);  // restore; then the capture runs and polls
  clock.wait_for_sleeper();
  clock.advance(20ms);
  auto result = capture.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "selected");
  // The capture saved the restored text, not the dictation.
  EXPECT_EQ(clipboard.text(), "old text");
}

// The next paste, a selection read (for a snippet, or the fix-up's) or a copy
// ("clipboard instead") does not wait behind a paste that its target has not
// fetched: it ends that wait at once, the paste is told, and the user's
// clipboard is back before the next one saves it (or the copy replaces it).
TEST(ClipboardInserter, TheNextOperationEndsTheWaitOfAnUnfetchedPaste) {
  // The clock is real and the fetch wait is a minute, so finishing in under 30 s shows that the
  // next operation cut the wait short.
  enum class Next { Paste, SelectionRead, Copy };
  const struct {
    const char* name;
    Next next;
    std::vector<std::string> happened;
    std::string clipboard_after;
  } cases[] = {
      {"a paste", Next::Paste, {"v over first", "told Mousepad", "v over second"}, "old text"},
      {"a selection read",
       Next::SelectionRead,
       {"v over first", "told Mousepad", "c over the sentinel"},
       "old text"},
      {"a copy", Next::Copy, {"v over first", "told Mousepad"}, "copied for good"},
  };
  for (const auto& c : cases) {
    const char* name = c.name;
    FakeClipboard clipboard;
    FakeKeySynthesizerFactory keys;
    SteadyWaitClock clock;
    FakeForegroundWindowQuery front;
    front.set(window_of_class("mousepad", "Mousepad"));
    clipboard.copy_text_elsewhere("old text");
    std::mutex mutex;
    std::vector<std::string> happened;
    const auto note = [&](std::string what) {
      std::lock_guard lock(mutex);
      happened.push_back(std::move(what));
    };
    int chords = 0;
    keys.on_event([&](const FakeKeyEvent& event) {
      if (event.direction != KeyDirection::Click) return;
      // Each click records what the clipboard held. The sentinel is recorded under a fixed name,
      // since its number changes.
      std::string held = clipboard.text().value_or("nothing");
      if (held.starts_with("__velmora_fixup_sentinel_")) held = "the sentinel";
      note(event.key + " over " + held);
      if (event.key == "v" && chords++ > 0) clipboard.fetch();  // the first paste is never taken
      if (event.key == "c") clipboard.copy_text_elsewhere("selected");
    });
    InsertionTimings timings;
    timings.fetch_wait = 1min;
    ClipboardInserter inserter(clipboard, keys, clock, &front, timings, nullptr,
                               [&](const std::string& app, const std::string&) { note("told " + app); });

    ASSERT_TRUE(inserter.paste_via_clipboard("first").ok()) << name;
    const auto first_pasted = std::chrono::steady_clock::now();
    if (c.next == Next::Paste) {
      ASSERT_TRUE(inserter.paste_via_clipboard("second").ok()) << name;
    } else if (c.next == Next::SelectionRead) {
      auto selection = inserter.capture_selection();
      ASSERT_TRUE(selection.ok()) << name << ": " << selection.error();
      EXPECT_EQ(*selection, "selected") << name;
    } else {
      ASSERT_TRUE(inserter.copy_text("copied for good").ok()) << name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - first_pasted, 30s)
        << name << ": it waited out the first paste";
    inserter.wait_until_idle();
    std::lock_guard lock(mutex);
    // The first paste is told before the next operation's chord, and the user's text is already
    // back under that chord.
    EXPECT_EQ(happened, c.happened) << name;
    EXPECT_EQ(clipboard.text(), c.clipboard_after) << name;
  }
}

// Counts this process's threads whose name in /proc equals name; returns -1 when the task list
// cannot be opened.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (const dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(tasks);
  return count;
}

// The inserter starts its restore thread when it is constructed. Destroying it while a restore is
// pending finishes that restore and joins the thread.
TEST(ClipboardInserter, DestroyingItFinishesThePendingRestoreAndJoinsItsThread) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock(/*manual=*/true);
  clipboard.copy_text_elsewhere("old text");
  act_as_target(keys, clipboard);
  const int before = threads_named("velmora-paste");
  auto inserter = std::make_unique<ClipboardInserter>(clipboard, keys, clock);
  // The thread names itself once it runs.
  for (int i = 0; i < 500 && threads_named("velmora-paste") == before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(threads_named("velmora-paste"), before + 1);

  ASSERT_TRUE(inserter->paste_via_clipboard("dictated").ok());
  // The clock is moved on from another thread, because reset() blocks until the restore has run,
  // and the restore needs these advances.
  std::thread later([&] {
    clock.wait_for_sleeper();
    clock.advance(120ms);
    run_for(clock, 300ms);
  });
  inserter.reset();
  later.join();
  EXPECT_EQ(clipboard.text(), "old text");
  // The thread is gone once reset() returns.
  EXPECT_EQ(threads_named("velmora-paste"), before);
}

// The second paste blocks until the first restore has put the user's text back, and then saves
// that text rather than "first".
TEST(ClipboardInserter, SecondPasteWaitsForTheFirstRestore) {
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock clock(/*manual=*/true);
  clipboard.copy_text_elsewhere("old text");
  act_as_target(keys, clipboard);
  ClipboardInserter inserter(clipboard, keys, clock);

  ASSERT_TRUE(inserter.paste_via_clipboard("first").ok());
  // The second paste runs on another thread, since it blocks on the first restore.
  auto second = std::async(std::launch::async, [&] { return inserter.paste_via_clipboard("second"); });
  clock.wait_for_sleeper();
  clock.advance(120ms);
  run_for(clock, 300ms);
  ASSERT_TRUE(second.get().ok());
  // Then comes the second paste's own restore, on the same timeline.
  clock.wait_for_sleeper();
  clock.advance(120ms);
  run_for(clock, 300ms);
  inserter.wait_until_idle();
  // Had the second paste saved "first", the user's text would be lost.
  EXPECT_EQ(clipboard.text(), "old text");
}

}  // namespace
}  // namespace velmora
