// The commands over a real learning database and settings folder in a fresh
// temporary folder, with the platform pieces a window would bring replaced by
// fakes that write one ordered log of what they were asked to do.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "audio/capture.h"
#include "audio/fake_capture_backend.h"
#include "auth/url_opener.h"
#include "base/log.h"
#include "base/long_tasks.h"
#include "base/strand.h"
#include "db/learning_db.h"
#include "desktop/capslock_hook.h"
#include "desktop/fake_input.h"
#include "main/app_state.h"
#include "main/commands_register.h"
#include "main/dispatcher.h"
#include "main/fixup.h"
#include "main/login_startup.h"
#include "main/triggers.h"
#include "recorder/recorder.h"
#include "settings/settings_file.h"
#include "support/fake_shell.h"
#include "support/fake_shortcuts.h"
#include "support/manual_runtime.h"

namespace velmora::testing {

// Calls in the order they happened, from any thread.
class CallLog {
 public:
  // Takes the lock so entries from the test thread and from runtime or capture threads land in one
  // total order.
  void add(std::string entry) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(std::move(entry));
  }
  // Hands back everything logged since the previous take and leaves the log empty, so each take
  // shows only the calls made in between.
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_entries, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_entries;
};

// The sound system: opening and closing input streams is logged.
class LoggedCaptureBackend final : public CaptureBackend {
 public:
  // Two fake microphones, with "mic-1" as the default; a device with a name is logged by that
  // name, for example "open USB Mic".
  explicit LoggedCaptureBackend(CallLog& log) : m_log(log) {
    inner.set_devices({{"mic-1", std::string("USB Mic")}, {"mic-2", std::string("Headset")}});
    inner.set_default(std::string("mic-1"));
  }

  Result<DeviceList> list_devices() override { return inner.list_devices(); }
  Result<StreamConfig> default_config(const InputDevice& device) override {
    return inner.default_config(device);
  }
  // Opens through the fake first and logs "open" only when that succeeds, so a refused open leaves
  // no entry. The stream that comes back is wrapped so that dropping it logs the matching "close".
  Result<std::unique_ptr<InputStream>> open(const InputDevice& device, const StreamConfig& config,
                                            StreamCallbacks callbacks) override {
    // Falls back to the device id when the device has no display name.
    const std::string name = device.name.value_or(device.id);
    auto stream = inner.open(device, config, std::move(callbacks));
    if (!stream) return stream;
    m_log.add("open " + name);
    return std::unique_ptr<InputStream>(std::make_unique<Stream>(std::move(*stream), m_log, name));
  }

  // Public so a test can change the fake's device list or default after construction.
  FakeCaptureBackend inner;

 private:
  class Stream final : public InputStream {
   public:
    Stream(std::unique_ptr<InputStream> inner, CallLog& log, std::string name)
        : m_inner(std::move(inner)), m_log(log), m_name(std::move(name)) {}
    // Destroys the wrapped stream before logging, so "close" is recorded only once the real stream
    // is gone.
    ~Stream() override {
      m_inner.reset();
      m_log.add("close " + m_name);
    }
    Result<void> start() override { return m_inner->start(); }

   private:
    std::unique_ptr<InputStream> m_inner;
    CallLog& m_log;
    std::string m_name;
  };

  CallLog& m_log;
};

// Stands in for the keyboard hook: with fails set, start returns an error and logs nothing;
// otherwise it logs "hook on", and stop always logs "hook off".
class LoggedCapsLockSource final : public CapsLockSource {
 public:
  LoggedCapsLockSource(CallLog& log, bool fails) : m_log(log), m_fails(fails) {}
  Result<void> start(Callbacks) override {
    if (m_fails) return fail("no keyboard access");
    m_log.add("hook on");
    return success();
  }
  void stop() override { m_log.add("hook off"); }

 private:
  CallLog& m_log;
  bool m_fails;
};

class LoggedShortcuts final : public GlobalShortcuts {
 public:
  explicit LoggedShortcuts(CallLog& log) : m_log(log) {}
  // Logs before delegating, so an attempt shows in the log even when the fake refuses it.
  Result<void> register_shortcut(const std::string& text, ShortcutHandler handler) override {
    m_log.add("register " + text);
    return inner.register_shortcut(text, std::move(handler));
  }
  Result<void> unregister_shortcut(const std::string& text) override {
    m_log.add("unregister " + text);
    return inner.unregister_shortcut(text);
  }
  void use_raw_keys() override { inner.use_raw_keys(); }
  void on_raw_key(const RawKeyEvent& event) override { inner.on_raw_key(event); }
  // Only logs; the grab state is not passed on to the fake.
  void suspend_grabs(bool suspended) override { m_log.add(suspended ? "suspend grabs" : "resume grabs"); }
  FakeShortcuts inner;

 private:
  CallLog& m_log;
};

// Reversible; writing the ID token is logged as the file store, and it can be
// told to refuse.
class LoggedProtector final : public TokenProtector {
 public:
  explicit LoggedProtector(CallLog& log) : m_log(log) {}
  // A refusal is checked first, so a locked store logs nothing. Only text starting with "id-token"
  // logs "store"; with test_account("ada") that is "id-token-ada", sealed as
  // "sealed:id-token-ada".
  Result<std::string> protect(std::string_view plain) override {
    if (refuse) return fail("the key store is locked");
    if (plain.starts_with("id-token")) m_log.add("store");
    return "sealed:" + std::string(plain);
  }
  Result<std::string> unprotect(std::string_view sealed) override {
    // Strips the 7 characters of "sealed:" and rejects anything this protector did not seal.
    if (!sealed.starts_with("sealed:")) return fail("not sealed here");
    return std::string(sealed.substr(7));
  }
  // Atomic so the test can flip it while settings are being written from another thread.
  std::atomic<bool> refuse{false};

 private:
  CallLog& m_log;
};

class RecordingUrlOpener final : public UrlOpener {
 public:
  // Records the URL before checking the error, so a failed open is still listed in opened.
  Result<void> open(const std::string& url) override {
    opened.push_back(url);
    if (error) return Error{*error};
    return success();
  }
  std::vector<std::string> opened;
  std::optional<std::string> error;
};

// An engine that prepares without work and transcribes every clip to empty text, so a recorder can
// be built without a model.
class SilentEngine final : public TranscriptionEngine {
 public:
  std::type_index type_id() const override { return typeid(SilentEngine); }
  Result<void> prepare(const std::filesystem::path&) override { return success(); }
  Result<std::string> transcribe(std::vector<float>, TranscribeOptions) override { return std::string(); }
  bool supports_partials() const override { return false; }
  bool second_capability() const override { return false; }
  std::any as_any() override { return this; }
};

// A command's answer as one text: the JSON dumped, or "error: " and the text.
inline std::string answer_text(const CommandAnswer& answer) {
  // For example a command that answers JSON null gives "null", and a failure with text "x" gives
  // "error: x".
  return answer ? answer->dump() : "error: " + answer.error();
}

inline std::filesystem::path make_temp_folder() {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer;
  // on failure the expectation fails and an empty path is returned.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-commands-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Every field is built from who, so two accounts never match. The ID token starts with "id-token",
// so storing it logs "store" through the protector.
inline Account test_account(const std::string& who) {
  return {"sub-" + who,      who + "@example.com", "Given " + who,
          "Family " + who,   "Name " + who,        "https://pictures.example/" + who,
          "id-token-" + who, 1700000000,           "refresh-" + who};
}

// One whole program state per instance; tables make one per case.
struct CommandsRig {
  // Members with initializers, including the temporary folder, runtime, strand and dispatcher, are
  // all built before this body runs. The log capture is installed first so that errors raised
  // while opening the database are collected too; only error-stream lines are kept.
  explicit CommandsRig(Settings initial = default_settings()) {
    capture_logs = std::make_unique<ScopedLogCapture>([this](LogStream stream, std::string_view line) {
      if (stream == LogStream::Err) errors.add(std::string(line));
    });
    auto opened = open_learning_db(data_dir);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    db = *opened;
    auto recorder = std::make_shared<Recorder>(std::make_shared<SilentEngine>(), db,
                                               std::make_unique<AudioCapture>(audio), [](StreamingJob) {});
    // The factory makes a new logged source each time the hook installs, and it reads hook_fails
    // at that moment, so a test can set the flag after construction.
    hook =
        std::make_unique<CapsLockHook>(runtime, *shell, [this]() -> Result<std::unique_ptr<CapsLockSource>> {
          return std::unique_ptr<CapsLockSource>(std::make_unique<LoggedCapsLockSource>(log, hook_fails));
        });
    // Naming the running program logs "login entry", then runs during_login if it is set, then
    // fails if login_fails is set; a test can use this to act in the middle of a login update.
    login = std::make_unique<LoginStartup>(root / "autostart", [this]() -> Result<std::string> {
      log.add("login entry");
      if (during_login) during_login();
      if (login_fails) return fail("cannot name the running program");
      return std::string("/opt/velmora/velmora");
    });
    state = std::make_unique<AppState>(
        std::move(initial), data_dir, protector, db, recorder,
        AppServices{shell, analytics, *hook, *login, *audio, urls, long_tasks, &clipboard});
    // The hotkey actions do nothing; whether a hotkey capture is active is read live from the
    // state on each check.
    state->registered_hotkeys =
        std::make_unique<HotkeyRegistry>(shortcuts, HotkeyActions{[] {}, [] {}, [] {}, [] {}},
                                         [this] { return state->hotkey_capture_active.get(); });
    triggers = std::make_unique<Triggers>(*state, PipelineServices{.runtime = &runtime}, strand);
    fixup = std::make_unique<FixupCapture>(runtime, strand, *db, FixupSources{});
    register_app_commands(dispatcher, *state, *triggers, *fixup);
  }

  // Capture streams and the keyboard hook are released before the folder is removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~CommandsRig() {
    state->recorder->teardown_capture();
    hook->release();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // Calls a command as a page does; the answer is the JSON value or the error text.
  CommandAnswer call(const std::string& name, Json args = Json::object()) {
    // Filled by the reply callback, which may run inside invoke_command or only later when queued
    // tasks run.
    std::optional<CommandAnswer> answer;
    const bool taken =
        dispatcher.invoke_command({name, CommandPayload(std::move(args)),
                                   [&answer](CommandAnswer result) { answer.emplace(std::move(result)); }});
    // A command that runs as a task answers once it has run.
    if (!answer) runtime.run_until_idle();
    EXPECT_TRUE(taken) << name;
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    // Both expectations have already failed at this point; the error keeps the caller from reading
    // an empty answer.
    if (!answer) return Error{"no answer"};
    return std::move(*answer);
  }

  // What config.json holds now, read as the program reads it at start-up.
  Settings stored_settings() { return load_settings(data_dir, *protector); }

  // ASSERT here only ends this helper; the calling test goes on after a failed write.
  void sign_in(const std::string& who) { ASSERT_TRUE(state->settings.write_account(test_account(who))); }

  // Brings the platform in line with the live record as start-up does, signed
  // in, then forgets what that logged.
  void boot() {
    // Signs in first so the account is in place, then follows start-up's order: login entry,
    // hotkeys, the CapsLock hook only for that push-to-talk key, then microphone prewarm.
    sign_in("ada");
    const Settings live = state->settings.snapshot();
    EXPECT_TRUE(login->set_login_startup(live.login_startup));
    EXPECT_TRUE(state->registered_hotkeys->register_hotkeys(live));
    if (live.push_to_talk_hotkey == "CapsLock") hook->install();
    if (live.prewarm_microphone) {
      EXPECT_TRUE(state->recorder->prewarm_capture(live.microphone));
    }
    (void)log.take();
    (void)errors.take();
  }

  // Reads the raw bytes, so tests can compare the file exactly as written.
  std::string config_text() const {
    std::ifstream in(data_dir / kConfigFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The log with each run of shortcut (un)registrations shown as "shortcuts".
  std::vector<std::string> take_calls() {
    // Collapses each run of (un)registrations into one entry: ["register a", "register b", "hook
    // on", "unregister a"] becomes ["shortcuts", "hook on", "shortcuts"].
    std::vector<std::string> calls;
    for (auto& entry : log.take()) {
      const bool shortcut = entry.starts_with("register ") || entry.starts_with("unregister ");
      if (!shortcut)
        calls.push_back(std::move(entry));
      else if (calls.empty() || calls.back() != "shortcuts")
        calls.push_back("shortcuts");
    }
    return calls;
  }

  // Declared first so it is created before data_dir and every other member that uses the folder.
  const std::filesystem::path root = make_temp_folder();
  const std::filesystem::path data_dir = root / "data";
  CallLog log;
  CallLog errors;
  std::unique_ptr<ScopedLogCapture> capture_logs;
  ManualRuntime runtime;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<LoggedCaptureBackend> audio = std::make_shared<LoggedCaptureBackend>(log);
  std::shared_ptr<LoggedProtector> protector = std::make_shared<LoggedProtector>(log);
  LoggedShortcuts shortcuts{log};
  RecordingUrlOpener urls;
  FakeClipboard clipboard;
  // Both flags are read when the hook or login entry is next used, not when the rig is built.
  bool hook_fails = false;
  bool login_fails = false;
  std::function<void()> during_login;
  std::shared_ptr<LearningDb> db;
  Analytics analytics{AnalyticsConfig{}};
  LongTasks long_tasks;
  std::unique_ptr<CapsLockHook> hook;
  std::unique_ptr<LoginStartup> login;
  std::unique_ptr<AppState> state;
  // Declared after state but still built before the constructor body, which passes it to the
  // triggers and the fixup capture.
  Strand strand{runtime};
  std::unique_ptr<Triggers> triggers;
  std::unique_ptr<FixupCapture> fixup;
  Dispatcher dispatcher{runtime};
};

}  // namespace velmora::testing
