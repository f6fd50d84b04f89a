/*
 * Tests the settings commands of CommandsRig, plus the smaller commands for the hotkey capture
 * flag, the recording state, the microphone list and opening addresses. Each save test boots a
 * rig, takes the page's copy from get_settings, edits it and sends it back as JSON. It then checks
 * the answer text, the ordered side effects the rig logged (take_calls), the hook state, the live
 * record and config.json. The Scenarios table covers the hotkey check, hook and pre-warm
 * transitions, and rollback when the login entry or key store fails. The later tests cover logged
 * pre-warm failures, account keys, argument errors and token stripping.
 */
#include "main/commands_settings.h"

#include <gmock/gmock.h>

#include "commands_fixture.h"
#include "settings/settings_json.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

using testing::CommandsRig;
using ::testing::ElementsAre;

// Serialises with settings_to_json and parses the text back, so the payload carries the keys
// exactly as the record's JSON form names them, as a page would send them.
Json page_record(const Settings& s) { return Json::parse(settings_to_json(s)); }

// The record as the page holds it: what get_settings answered.
Settings page_copy(CommandsRig& rig) {
  auto answer = rig.call("get_settings");
  EXPECT_TRUE(answer);
  auto record = settings_from_value(*answer);
  EXPECT_TRUE(record);
  return *record;
}

// A successful save stores the page's record with the live account in place of the page's, as
// AccountKeysComeFromTheLiveRecord shows, so expectations are built with this helper.
Settings with_account(Settings s, const Account& account) {
  s.account = account;
  return s;
}

TEST(SaveSettings, Scenarios) {
  // Which dependency the rig makes fail before the call: Login sets login_fails, Store makes the
  // protector refuse, and Shortcut marks busy_ptt as held by another program.
  enum class Fault { None, Login, Store, Shortcut };
  const std::string busy_ptt = "Alt+KeyP";
  const struct {
    std::string name;
    std::function<void(Settings&)> initial;
    std::function<void(Settings&)> page;
    Fault fault;
    std::string error;  // empty: answered null
    // The rig's side-effect log in the order the steps ran; refused records expect it empty
    // because the hotkey check runs before any step.
    std::vector<std::string> calls;
    bool stored;  // the page's record is live and in config.json
    // Whether the CapsLock hook is installed after the call; the booted record uses CapsLock for
    // push-to-talk, so the hook starts installed unless the initial edit moves it.
    bool hook_installed;
  } cases[] = {
      // clang-format off
      {"toggle equal to push-to-talk is refused before anything changes", {},
       [](Settings& s) { s.push_to_talk_hotkey = s.toggle_hotkey; s.microphone = "Headset"; },
       Fault::None, std::string(kHotkeysMustDiffer), {}, false, true},
      {"two empty texts count as equal", {},
       [](Settings& s) { s.toggle_hotkey = ""; s.fixup_hotkey = ""; s.prewarm_microphone = false; },
       Fault::None, std::string(kHotkeysMustDiffer), {}, false, true},
      {"push-to-talk equal to fix-up", {},
       [](Settings& s) { s.push_to_talk_hotkey = "Alt+KeyF"; s.fixup_hotkey = "Alt+KeyF"; },
       Fault::None, std::string(kHotkeysMustDiffer), {}, false, true},
      {"texts differing only in letter case pass the check", {},
       [](Settings& s) { s.fixup_hotkey = "cmdorctrl+shift+space"; },
       Fault::None, "", {"login entry", "store", "shortcuts"}, true, true},
      {"an unchanged record rewrites the entry and the file and registers again", {}, [](Settings&) {},
       Fault::None, "", {"login entry", "store", "shortcuts"}, true, true},
      {"CapsLock to a shortcut releases the hook first", {},
       [](Settings& s) { s.push_to_talk_hotkey = "Alt+KeyP"; },
       Fault::None, "", {"hook off", "login entry", "store", "shortcuts"}, true, false},
      {"a shortcut back to CapsLock installs the hook",
       [](Settings& s) { s.push_to_talk_hotkey = "Alt+KeyP"; },
       [](Settings& s) { s.push_to_talk_hotkey = "CapsLock"; },
       Fault::None, "", {"hook on", "login entry", "store", "shortcuts"}, true, true},
      {"another microphone with pre-warm on re-opens the stream", {},
       [](Settings& s) { s.microphone = "Headset"; },
       Fault::None, "", {"close USB Mic", "open Headset", "login entry", "store", "shortcuts"}, true, true},
      {"pre-warm switched off closes the stream", {},
       [](Settings& s) { s.prewarm_microphone = false; },
       Fault::None, "", {"close USB Mic", "login entry", "store", "shortcuts"}, true, true},
      {"pre-warm switched on opens the unchanged microphone",
       [](Settings& s) { s.prewarm_microphone = false; },
       [](Settings& s) { s.prewarm_microphone = true; },
       Fault::None, "", {"open USB Mic", "login entry", "store", "shortcuts"}, true, true},
      {"pre-warm off stays off on another microphone",
       [](Settings& s) { s.prewarm_microphone = false; },
       [](Settings& s) { s.microphone = "Headset"; },
       Fault::None, "", {"login entry", "store", "shortcuts"}, true, true},
      {"a pre-warm that fails does not fail the save", {},
       [](Settings& s) { s.microphone = "Nowhere"; },
       Fault::None, "", {"close USB Mic", "login entry", "store", "shortcuts"}, true, true},
      {"login entry failure puts hook and stream back", {},
       [](Settings& s) { s.push_to_talk_hotkey = "Alt+KeyP"; s.microphone = "Headset"; },
       Fault::Login, "cannot name the running program",
       {"hook off", "close USB Mic", "open Headset", "login entry", "hook on", "close Headset", "open USB Mic"},
       false, true},
      {"store failure puts hook and stream back", {},
       [](Settings& s) { s.push_to_talk_hotkey = "Alt+KeyP"; s.microphone = "Headset"; },
       Fault::Store, "the key store is locked",
       {"hook off", "close USB Mic", "open Headset", "login entry", "hook on", "close Headset", "open USB Mic"},
       false, true},
      {"store failure re-opens a stream that pre-warm off closed", {},
       [](Settings& s) { s.prewarm_microphone = false; },
       Fault::Store, "the key store is locked", {"close USB Mic", "login entry", "open USB Mic"}, false, true},
      {"store failure closes a stream that pre-warm on opened, and releases a new hook",
       [](Settings& s) { s.prewarm_microphone = false; s.push_to_talk_hotkey = "Alt+KeyP"; },
       [](Settings& s) { s.prewarm_microphone = true; s.push_to_talk_hotkey = "CapsLock"; },
       Fault::Store, "the key store is locked",
       {"hook on", "open USB Mic", "login entry", "hook off", "close USB Mic"}, false, false},
      {"a refused shortcut keeps the new record stored and live", {},
       [](Settings& s) { s.push_to_talk_hotkey = "Alt+KeyP"; },
       Fault::Shortcut, "Failed to register push-to-talk hotkey: the shortcut Alt+KeyP is held by another program",
       {"hook off", "login entry", "store", "shortcuts"}, true, false},
      // clang-format on
  };

  // Each case gets a fresh rig, so no hook, stream or file state leaks between rows; old_live and
  // old_file are taken after boot for the unstored rows to compare against.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings initial = default_settings();
    // Login start-up is on for each row, and each row that gets past the hotkey check expects a
    // "login entry" step.
    initial.login_startup = true;
    if (c.initial) c.initial(initial);
    CommandsRig rig(initial);
    rig.boot();
    const Settings old_live = rig.state->settings.snapshot();
    const std::string old_file = rig.config_text();

    Settings page = page_copy(rig);
    c.page(page);
    // The language edit makes the page differ from the live record even in the unchanged row, so a
    // stored row proves the whole page record was taken, not just the keys the steps act on.
    page.language = "de";  // a key no step looks at
    switch (c.fault) {
      case Fault::None:
        break;
      case Fault::Login:
        rig.login_fails = true;
        break;
      case Fault::Store:
        rig.protector->refuse = true;
        break;
      case Fault::Shortcut:
        // Only rows whose page asks for Alt+KeyP can meet this refusal; the answer names the
        // hotkey, yet the row expects the record stored and live.
        rig.shortcuts.inner.held_elsewhere.insert(busy_ptt);
        break;
    }

    const auto answer = rig.call("save_settings", {{"settings", page_record(page)}});
    // answer_text gives "null" for a success or "error: " followed by the message; an empty error
    // in the table means success.
    EXPECT_EQ(testing::answer_text(answer), c.error.empty() ? "null" : "error: " + c.error);
    EXPECT_EQ(rig.take_calls(), c.calls);
    EXPECT_EQ(rig.hook->installed(), c.hook_installed);

    // Stored rows expect the page's record with the live account; the others expect the record as
    // booted, untouched by the partial steps that were undone.
    const Settings expected = c.stored ? with_account(page, old_live.account) : old_live;
    EXPECT_EQ(rig.state->settings.snapshot(), expected);
    if (c.stored) {
      // Clears any refusal before stored_settings reads config.json back.
      rig.protector->refuse = false;
      EXPECT_EQ(rig.stored_settings(), expected);
    } else {
      // Unstored rows compare the file text byte for byte, so even a rewrite with equal content
      // would show up only if the text changed.
      EXPECT_EQ(rig.config_text(), old_file);
    }
  }
}

// After a failed store the hook must come back, because a later save of the unchanged record
// installs nothing.
TEST(SaveSettings, FailedSwitchFromCapsLockLeavesPushToTalkWorking) {
  Settings initial = default_settings();
  CommandsRig rig(initial);
  rig.boot();
  Settings page = page_copy(rig);
  page.push_to_talk_hotkey = "Alt+KeyP";
  // The store refusal makes the save fail after the hook was released for Alt+KeyP.
  rig.protector->refuse = true;
  EXPECT_THAT(rig.call("save_settings", {{"settings", page_record(page)}}),
              test::FailsWith("the key store is locked"));

  // Saving the old record again is a record without changes: the hook must
  // already be installed for it, or push-to-talk would stay dead.
  rig.protector->refuse = false;
  (void)rig.take_calls();
  EXPECT_EQ(testing::answer_text(rig.call("save_settings", {{"settings", page_record(page_copy(rig))}})),
            "null");
  EXPECT_TRUE(rig.hook->installed());
  // This rig keeps login start-up at its default, and the expected calls hold no "login entry"
  // step and no "hook on".
  EXPECT_THAT(rig.take_calls(), ElementsAre("store", "shortcuts"));
}

// A pre-warm of a microphone that does not exist leaves the answer null; the device's error is
// only written to the error log.
TEST(SaveSettings, PrewarmAndRestoreFailuresAreLogged) {
  CommandsRig rig;
  rig.boot();
  Settings page = page_copy(rig);
  page.microphone = "Nowhere";
  EXPECT_EQ(testing::answer_text(rig.call("save_settings", {{"settings", page_record(page)}})), "null");
  EXPECT_THAT(rig.errors.take(),
              ElementsAre("[velmora] prewarm after settings change failed: Microphone 'Nowhere' not found"));
}

// Here both the save and its rollback fail: the store refuses, then reopening the old stream fails
// because no default input is named.
TEST(SaveSettings, FailedRestoreOfThePrewarmIsLogged) {
  CommandsRig rig;
  rig.boot();
  Settings page = page_copy(rig);
  page.microphone = "Headset";
  // The system stops naming a default input while the save runs.
  rig.audio->inner.set_default(std::nullopt);
  rig.protector->refuse = true;
  EXPECT_EQ(testing::answer_text(rig.call("save_settings", {{"settings", page_record(page)}})),
            "error: the key store is locked");
  // No "open USB Mic" entry appears because the reopen failed; the answer still carries the
  // store's error, not the restore's.
  EXPECT_THAT(rig.take_calls(), ElementsAre("close USB Mic", "open Headset", "close Headset"));
  EXPECT_THAT(
      rig.errors.take(),
      ElementsAre("[velmora] restoring the microphone pre-warm failed: No default input device found"));
}

// The page's account, even a full stale one, is ignored: the live account at the moment of storing
// wins, including a sign-in made during the save.
TEST(SaveSettings, AccountKeysComeFromTheLiveRecord) {
  Settings initial = default_settings();
  initial.login_startup = true;
  CommandsRig rig(initial);
  rig.boot();
  Settings page = page_copy(rig);
  EXPECT_EQ(page.account.id_token, "");
  // A stale page: names from before and an account of its own.
  page.account = testing::test_account("stale");
  // Blank tokens, as get_settings hands them out, must not overwrite the tokens held in the live
  // record.
  page.account.id_token = "";
  page.account.refresh_token = "";
  page.initial_prompt = "Velmora, Kubernetes";
  // A sign-in completes while the save runs.
  rig.during_login = [&rig] { rig.sign_in("grace"); };

  EXPECT_EQ(testing::answer_text(rig.call("save_settings", {{"settings", page_record(page)}})), "null");
  const Settings live = rig.state->settings.snapshot();
  EXPECT_EQ(live.account, testing::test_account("grace"));
  EXPECT_EQ(live.initial_prompt, "Velmora, Kubernetes");
  // The file holds the same merged record as memory: grace's account with the page's initial
  // prompt.
  EXPECT_EQ(rig.stored_settings(), live);
}

// Both a missing settings key and a wrongly typed field are refused with the invalid args prefix,
// and no step runs for either.
TEST(SaveSettings, ArgumentErrors) {
  CommandsRig rig;
  rig.boot();
  EXPECT_EQ(testing::answer_text(rig.call("save_settings")),
            "error: invalid args `settings` for command `save_settings`: command save_settings missing "
            "required key "
            "settings");
  const auto wrong = rig.call("save_settings", {{"settings", {{"vadSilenceMs", "soon"}}}});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), ::testing::StartsWith("invalid args `settings` for command `save_settings`: "));
  EXPECT_TRUE(rig.take_calls().empty());
}

// get_settings answers the live record with only the two tokens blanked; every other account
// field, such as googleSub and the expiry, passes through.
TEST(GetSettings, NeverCarriesATokenAndKeepsTheRest) {
  CommandsRig rig;
  rig.boot();
  const auto answer = rig.call("get_settings");
  ASSERT_TRUE(answer);
  Settings expected = rig.state->settings.snapshot();
  expected.account.id_token.clear();
  expected.account.refresh_token.clear();
  // Every key in the record's order; the rest of the account as stored.
  EXPECT_EQ(answer->dump(), settings_to_json(expected));
  EXPECT_EQ((*answer)["googleSub"], "sub-ada");
  EXPECT_EQ((*answer)["idTokenExpiresAt"], 1700000000);
  EXPECT_EQ(answer->dump().find("id-token-ada"), std::string::npos);
  EXPECT_EQ(answer->dump().find("refresh-ada"), std::string::npos);
  // The live record keeps them.
  EXPECT_EQ(rig.state->settings.snapshot().account.id_token, "id-token-ada");
}

// While the page records a shortcut, velmora grabs none: the page must see them.
TEST(HotkeyCaptureFlag, SetAndClearedWithTheGrabs) {
  // The rig is not booted here; the log is emptied so only the grabs' suspend and resume lines are
  // compared.
  CommandsRig rig;
  (void)rig.log.take();
  EXPECT_EQ(testing::answer_text(rig.call("set_hotkey_capture_active", {{"active", true}})), "null");
  EXPECT_TRUE(rig.state->hotkey_capture_active.get());
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{"suspend grabs"});
  EXPECT_EQ(testing::answer_text(rig.call("set_hotkey_capture_active", {{"active", false}})), "null");
  EXPECT_FALSE(rig.state->hotkey_capture_active.get());
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{"resume grabs"});
  // A number where a boolean is wanted is refused with the type error, leaves the flag as it was
  // and logs no grab change.
  EXPECT_THAT(rig.call("set_hotkey_capture_active", {{"active", 1}}),
              test::FailsWith("invalid args `active` for command `set_hotkey_capture_active`: invalid type: "
                              "integer `1`, expected a boolean"));
  EXPECT_FALSE(rig.state->hotkey_capture_active.get());
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{});
}

// The answer is the recorder's state as a quoted string: Ready, then Recording after start, then
// Transcribing.
TEST(RecordingState, FollowsTheRecorder) {
  CommandsRig rig;
  EXPECT_EQ(testing::answer_text(rig.call("get_recording_state")), "\"Ready\"");
  ASSERT_TRUE(rig.state->recorder->start_recording(rig.shell, default_settings(), rig.data_dir));
  EXPECT_EQ(testing::answer_text(rig.call("get_recording_state")), "\"Recording\"");
  ASSERT_TRUE(rig.state->recorder->begin_transcribing(*rig.shell, std::nullopt));
  EXPECT_EQ(testing::answer_text(rig.call("get_recording_state")), "\"Transcribing\"");
  (void)rig.state->recorder->stop_capture(false);
  rig.state->recorder->finish_transcribing(*rig.shell, std::nullopt);
}

TEST(ListMicrophones, DevicesInTheSystemsOrder) {
  CommandsRig rig;
  // The default is named by the fake's device id; the answer marks Headset, listed second, as
  // default and keeps the system's order.
  rig.audio->inner.set_default(std::string("mic-2"));
  const auto answer = rig.call("list_microphones");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(),
            R"([{"name":"USB Mic","is_default":false},{"name":"Headset","is_default":true}])");

  // A failed listing answers an empty array rather than an error.
  rig.audio->inner.fail_listing(std::string("no sound server"));
  EXPECT_EQ(testing::answer_text(rig.call("list_microphones")), "[]");
}

// Only the exact lowercase prefixes in the table pass, even with nothing after them; a capitalised
// scheme, a leading space, other schemes and the empty text are refused and never reach the
// opener.
TEST(OpenExternal, OnlyWebAndMailAddresses) {
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://velmora.example/help", true},
      {"http://", true},
      {"mailto:", true},
      {"mailto:help@velmora.example", true},
      {"HTTPS://velmora.example", false},
      {"Mailto:help@velmora.example", false},
      {" https://velmora.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://velmora.example", false},
      {"", false},
  };
  CommandsRig rig;
  for (const auto& c : cases) {
    // Cleared per case so opened holds at most this call's address.
    rig.urls.opened.clear();
    const auto answer = rig.call("open_external", {{"url", c.url}});
    EXPECT_EQ(testing::answer_text(answer), c.opened ? "null" : "error: " + std::string(kUrlSchemeRefused))
        << c.url;
    EXPECT_EQ(rig.urls.opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{})
        << c.url;
  }

  // When the opener itself fails, its message becomes the answer's error.
  rig.urls.error = "no application handles https addresses";
  EXPECT_EQ(testing::answer_text(rig.call("open_external", {{"url", "https://velmora.example"}})),
            "error: no application handles https addresses");
}

}  // namespace
}  // namespace velmora
