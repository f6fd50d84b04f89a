// The one shared application object, built once at start-up and handed to
// every command, shortcut handler, listener and task for the life of the
// process. Each mutable part has its own lock; no code holds two at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/long_tasks.h"
#include "base/runtime.h"
#include "main/guarded.h"
#include "main/hotkeys.h"
#include "main/unfetched_pastes.h"
#include "settings/settings_store.h"

namespace velmora {

class Recorder;
class LearningDb;
class Shell;
class CapsLockHook;
class LoginStartup;
class Analytics;
class CaptureBackend;
class UrlOpener;
class TextClipboard;

// The platform objects and services the composition root built; owned there,
// alive as long as the state.
struct AppServices {
  std::shared_ptr<Shell> shell;  // also the application handle; never null
  Analytics& analytics;
  CapsLockHook& capslock;
  const LoginStartup& login_startup;
  CaptureBackend& audio;
  UrlOpener& url_opener;
  LongTasks& long_tasks;               // the sign-in's worker
  TextClipboard* clipboard = nullptr;  // a toast's "Copy text"; null: none
};

struct AppState {
  AppState(LoadedSettings live, std::filesystem::path data_dir, std::shared_ptr<TokenProtector> protector,
           std::shared_ptr<LearningDb> db, std::shared_ptr<Recorder> recorder, AppServices services)
      : recorder(std::move(recorder)),
        settings(std::move(live), data_dir, std::move(protector)),
        data_dir(std::move(data_dir)),
        db(std::move(db)),
        services(std::move(services)) {}

  std::shared_ptr<Recorder> recorder;
  SettingsStore settings;
  std::unique_ptr<HotkeyRegistry> registered_hotkeys;  // built once the shell is up
  const std::filesystem::path data_dir;
  std::shared_ptr<LearningDb> db;
  // The latest fix-up result (a JSON object tagged by "kind"), until the page takes it.
  Guarded<std::optional<OrderedJson>> pending_fixup;
  // True while the settings page records a new shortcut.
  Guarded<bool> hotkey_capture_active{false};
  UnfetchedPastes unfetched_pastes;

  const AppServices services;
};

}  // namespace velmora
