#include "main/commands_settings.h"

#include "audio/capture.h"
#include "auth/url_opener.h"
#include "base/log.h"
#include "desktop/capslock_hook.h"
#include "main/commands_answers.h"
#include "main/login_startup.h"
#include "main/startup.h"
#include "recorder/recorder.h"
#include "settings/settings_json.h"

namespace velmora {

namespace {

constexpr std::string_view kCapsLock = "CapsLock";

CommandAnswer get_settings(AppState& state) {
  Settings copy = state.settings.snapshot();
  // The credentials never reach a page; saving keeps the stored ones anyway.
  copy.account.id_token.clear();
  copy.account.refresh_token.clear();
  return OrderedJson::parse(settings_to_json(copy));
}

bool hotkeys_distinct(const Settings& s) {
  return s.toggle_hotkey != s.push_to_talk_hotkey && s.toggle_hotkey != s.fixup_hotkey &&
         s.push_to_talk_hotkey != s.fixup_hotkey;
}

// What a save changed in the running program before storing the record, so a
// save that then fails can put it back.
struct LiveChanges {
  enum class Hook { Unchanged, Installed, Released } hook = Hook::Unchanged;
  enum class Microphone { Unchanged, Opened, Closed } microphone = Microphone::Unchanged;
};

LiveChanges follow_new_record(AppState& state, const Settings& old, const Settings& record) {
  LiveChanges changes;
  const bool was_capslock = old.push_to_talk_hotkey == kCapsLock;
  const bool is_capslock = record.push_to_talk_hotkey == kCapsLock;
  CapsLockHook& hook = state.services.capslock;
  if (is_capslock && !was_capslock) {
    hook.install();
    changes.hook = LiveChanges::Hook::Installed;
  } else if (was_capslock && !is_capslock) {
    hook.release();
    changes.hook = LiveChanges::Hook::Released;
  }

  Recorder& recorder = *state.recorder;
  if (record.prewarm_microphone && (!old.prewarm_microphone || record.microphone != old.microphone)) {
    if (auto opened = recorder.prewarm_capture(record.microphone); !opened)
      log_error("prewarm after settings change failed: {}", opened.error());
    changes.microphone = LiveChanges::Microphone::Opened;
  } else if (!record.prewarm_microphone && old.prewarm_microphone) {
    recorder.teardown_capture();
    changes.microphone = LiveChanges::Microphone::Closed;
  }
  return changes;
}

// The record was not stored: the hook and the open stream go back to what the
// live (old) record says, or a later save of that record would see no change.
void restore_old_record(AppState& state, const Settings& old, const LiveChanges& changes) {
  CapsLockHook& hook = state.services.capslock;
  if (changes.hook == LiveChanges::Hook::Installed) hook.release();
  if (changes.hook == LiveChanges::Hook::Released) hook.install();  // logs its own failure
  if (changes.microphone == LiveChanges::Microphone::Unchanged) return;
  Recorder& recorder = *state.recorder;
  if (old.prewarm_microphone) {
    if (auto opened = recorder.prewarm_capture(old.microphone); !opened)
      log_error("restoring the microphone pre-warm failed: {}", opened.error());
  } else {
    recorder.teardown_capture();
  }
}

Result<void> save_settings(AppState& state, Settings record) {
  if (!hotkeys_distinct(record)) return Error{std::string(kHotkeysMustDiffer)};
  const Settings old = state.settings.snapshot();
  const LiveChanges changes = follow_new_record(state, old, record);

  Result<void> stored = state.services.login_startup.set_login_startup(record.login_startup);
  // Keeps the account of the record live at this moment, not the page's copy.
  if (stored) stored = state.settings.store_page_record(std::move(record));
  if (!stored) {
    restore_old_record(state, old, changes);
    return stored;
  }

  if (state.registered_hotkeys) return state.registered_hotkeys->register_hotkeys(state.settings.snapshot());
  return success();
}

CommandAnswer list_microphones(AppState& state) {
  OrderedJson list = OrderedJson::array();
  for (const auto& device : list_input_devices(state.services.audio)) list.push_back(device);
  return list;
}

Result<void> open_external(AppState& state, const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://") && !url.starts_with("mailto:"))
    return Error{std::string(kUrlSchemeRefused)};
  return state.services.url_opener.open(url);
}

}  // namespace

void register_settings_commands(Dispatcher& dispatcher, AppState& state) {
  dispatcher.add_sync("get_settings", [&state](const CommandArgs&) { return get_settings(state); });

  dispatcher.add_sync("save_settings", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto record, args.record<Settings>("settings", settings_from_value));
    return null_answer(save_settings(state, std::move(record)));
  });

  dispatcher.add_sync("set_hotkey_capture_active", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto active, args.boolean("active"));
    state.hotkey_capture_active.set(active);
    // The editor's page must see a combination velmora holds, to say it is taken.
    if (state.registered_hotkeys) state.registered_hotkeys->suspend_grabs(active);
    return OrderedJson();
  });

  dispatcher.add_sync("list_microphones", [&state](const CommandArgs&) { return list_microphones(state); });

  dispatcher.add_sync("open_external", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto url, args.text("url"));
    return null_answer(open_external(state, url));
  });

  // The engine folder: this build has no local model to fetch, so these
  // only read the size and name the folder.
  dispatcher.add_sync("check_model_downloaded", [](const CommandArgs& args) -> CommandAnswer {
    VELMORA_TRY(args.text("modelSize"));
    return flag_answer(true);
  });

  dispatcher.add_sync("resolved_model_dir", [&state](const CommandArgs&) -> CommandAnswer {
    return text_answer(resolve_model_dir(state.settings.snapshot(), state.data_dir).string());
  });

  dispatcher.add_async("download_model", [&state](CommandCall call) {
    const CommandArgs args(call.name, call.payload);
    auto model = args.text("modelSize");
    if (!model) return call.respond(std::move(model).take_error());
    (void)resolve_model_dir(state.settings.snapshot(), state.data_dir);
    call.respond(OrderedJson());
  });
}

}  // namespace velmora
