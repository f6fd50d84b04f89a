/*
 * Checks HotkeyRegistry against a FakeShortcuts double. The fixture builds a registry whose four
 * handlers append a word to pressed and whose capture check reads capture_active, while
 * ScopedLogCapture collects logged lines into errors. The table test calls register_hotkeys again
 * and again on one registry, so each case starts from whatever the case before it left registered.
 * Other tests check the order of unregister and register calls, which key events reach the
 * handlers, and that destroying the registry releases its shortcuts.
 */
#include "main/hotkeys.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fake_shortcuts.h"

namespace velmora {
namespace {

using testing::FakeShortcuts;

struct Texts {
  std::string toggle, ptt, fixup;
};

// Starts from default_settings, so only the three hotkey texts vary between cases.
Settings with(const Texts& t) {
  Settings s = default_settings();
  s.toggle_hotkey = t.toggle;
  s.push_to_talk_hotkey = t.ptt;
  s.fixup_hotkey = t.fixup;
  return s;
}

class HotkeysTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. So errors exists before capture starts appending to
  // it, and shortcuts, pressed and capture_active exist before registry binds to them. Handlers
  // are passed in the order toggle, push-to-talk down, push-to-talk up, fix-up.
  HotkeysTest()
      : capture([this](LogStream, std::string_view line) { errors.emplace_back(line); }),
        registry(shortcuts,
                 {[this] { pressed.push_back("toggle"); }, [this] { pressed.push_back("ptt down"); },
                  [this] { pressed.push_back("ptt up"); }, [this] { pressed.push_back("fixup"); }},
                 [this] { return capture_active; }) {}

  std::vector<std::string> errors;
  ScopedLogCapture capture;
  FakeShortcuts shortcuts;
  std::vector<std::string> pressed;
  bool capture_active = false;
  HotkeyRegistry registry;
};

// With CapsLock as push-to-talk, the tables expect it in registered() but never among the
// shortcuts the fake holds.
const Texts kDefaults{"CmdOrCtrl+Shift+Space", "CapsLock", "CmdOrCtrl+Shift+Semicolon"};

TEST_F(HotkeysTest, RegistrationAndRestoreTable) {
  const struct {
    const char* name;
    std::set<std::string> held_elsewhere;
    Texts texts;
    std::string error;  // empty: success
    RegisteredHotkeys after;
    std::set<std::string> held;
  } cases[] = {
      {"defaults",
       {},
       kDefaults,
       "",
       {kDefaults.toggle, "CapsLock", kDefaults.fixup},
       {kDefaults.toggle, kDefaults.fixup}},
      {"a shortcut for push-to-talk and no fix-up",
       {},
       {"Alt+KeyT", "Alt+KeyP", ""},
       "",
       {"Alt+KeyT", "Alt+KeyP", std::nullopt},
       {"Alt+KeyT", "Alt+KeyP"}},
      {"empty toggle restores the previous ones",
       {},
       {"", "CapsLock", kDefaults.fixup},
       "Failed to register toggle hotkey: empty shortcut",
       {"Alt+KeyT", "Alt+KeyP", std::nullopt},
       {"Alt+KeyT", "Alt+KeyP"}},
      {"equal toggle and push-to-talk",
       {},
       {"Ctrl+KeyE", "Ctrl+KeyE", ""},
       "Failed to register push-to-talk hotkey: the shortcut Ctrl+KeyE is already registered",
       {"Alt+KeyT", "Alt+KeyP", std::nullopt},
       {"Alt+KeyT", "Alt+KeyP"}},
      {"back to the defaults",
       {},
       kDefaults,
       "",
       {kDefaults.toggle, "CapsLock", kDefaults.fixup},
       {kDefaults.toggle, kDefaults.fixup}},
      {"fix-up equal to toggle is only logged",
       {},
       {"Alt+KeyT", "CapsLock", "Alt+KeyT"},
       "",
       {"Alt+KeyT", "CapsLock", std::nullopt},
       {"Alt+KeyT"}},
      {"defaults again",
       {},
       kDefaults,
       "",
       {kDefaults.toggle, "CapsLock", kDefaults.fixup},
       {kDefaults.toggle, kDefaults.fixup}},
      {"toggle held by another program",
       {"Ctrl+KeyH"},
       {"Ctrl+KeyH", "CapsLock", ""},
       "Failed to register toggle hotkey: the shortcut Ctrl+KeyH is held by another program",
       {kDefaults.toggle, "CapsLock", kDefaults.fixup},
       {kDefaults.toggle, kDefaults.fixup}},
  };
  // Cases depend on their order. A failing case expects the registry to keep what the last
  // successful case registered. For example, the empty-toggle case keeps Alt+KeyT and Alt+KeyP
  // from the case before it, and the held-elsewhere case keeps the defaults from "defaults again".
  for (const auto& c : cases) {
    shortcuts.held_elsewhere = c.held_elsewhere;
    const auto result = registry.register_hotkeys(with(c.texts));
    EXPECT_EQ(result ? "" : result.error(), c.error) << c.name;
    EXPECT_EQ(registry.registered(), c.after) << c.name;
    EXPECT_EQ(shortcuts.held(), c.held) << c.name;
  }
  // A fix-up that clashes with toggle does not fail register_hotkeys. It is logged exactly once,
  // and the fix-up slot is left as nullopt.
  EXPECT_EQ(errors, std::vector<std::string>{
                        "[velmora] Failed to register fix-up hotkey 'Alt+KeyT': Failed to register "
                        "fix-up hotkey: the shortcut Alt+KeyT is already registered"});
}

TEST_F(HotkeysTest, CapsLockIsNeverRegisteredButIsUnregistered) {
  ASSERT_TRUE(registry.register_hotkeys(with(kDefaults)));
  // Drops the first registration's calls so that only the second registration's calls are
  // compared.
  shortcuts.calls.clear();
  ASSERT_TRUE(registry.register_hotkeys(with(kDefaults)));
  // Registering again unregisters all three previous slots, CapsLock included, before registering
  // anything; CapsLock is the one skipped on register.
  EXPECT_EQ(shortcuts.calls, (std::vector<std::string>{
                                 "unregister CmdOrCtrl+Shift+Space", "unregister CapsLock",
                                 "unregister CmdOrCtrl+Shift+Semicolon", "register CmdOrCtrl+Shift+Space",
                                 "register CmdOrCtrl+Shift+Semicolon"}));
}

// Toggle and fix-up react only to presses, and push-to-talk reacts to both press and release.
// While capture_active is true, events are dropped, so the Alt+KeyP release and the first Alt+KeyF
// press add nothing. The final Alt+KeyF release adds nothing because fix-up ignores releases.
TEST_F(HotkeysTest, HandlersAndCaptureMode) {
  ASSERT_TRUE(registry.register_hotkeys(with({"Alt+KeyT", "Alt+KeyP", "Alt+KeyF"})));
  shortcuts.fire("Alt+KeyT", ShortcutState::Pressed);
  shortcuts.fire("Alt+KeyT", ShortcutState::Released);
  shortcuts.fire("Alt+KeyP", ShortcutState::Pressed);
  capture_active = true;  // a release during capture is dropped too
  shortcuts.fire("Alt+KeyP", ShortcutState::Released);
  shortcuts.fire("Alt+KeyF", ShortcutState::Pressed);
  capture_active = false;
  shortcuts.fire("Alt+KeyF", ShortcutState::Pressed);
  shortcuts.fire("Alt+KeyF", ShortcutState::Released);
  EXPECT_EQ(pressed, (std::vector<std::string>{"toggle", "ptt down", "fixup"}));
}

// Its handlers refer to it: a registry that goes takes its shortcuts with it.
TEST(HotkeyRegistryLifetime, TakesItsShortcutsBackWhenItGoes) {
  // The fake outlives the inner scope, so it can still be checked after the registry is gone.
  FakeShortcuts shortcuts;
  {
    HotkeyRegistry registry(shortcuts, {[] {}, [] {}, [] {}, [] {}}, [] { return false; });
    ASSERT_TRUE(registry.register_hotkeys(with(kDefaults)));
    EXPECT_EQ(shortcuts.held(), (std::set<std::string>{kDefaults.toggle, kDefaults.fixup}));
  }
  // Destroying the registry at the end of the scope must leave no shortcut held in the fake.
  EXPECT_EQ(shortcuts.held(), std::set<std::string>{});
}

}  // namespace
}  // namespace velmora
