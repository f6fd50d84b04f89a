// A whole dictation engine for tests: the real recorder, pipeline, database
// (in memory), text steps and clipboard insertion, over fakes of the sound
// system, the transcription engine, the desktop and the window shell. The
// runtime is manual: nothing runs until the test says so.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/fake_capture_backend.h"
#include "base/log.h"
#include "db/learning_db.h"
#include "desktop/fake_focus.h"
#include "desktop/fake_input.h"
#include "desktop/raw_input.h"
#include "recorder/pipeline.h"
#include "recorder/recorder.h"
#include "settings/settings.h"
#include "support/log_lines.h"
#include "support/manual_runtime.h"

namespace velmora::testing {

// The shell as the recorder sees it: one ordered record of events and
// overlay scripts, and the windows that exist.
class RecordingApp final : public AppHandle {
 public:
  struct Entry {
    std::string kind;  // "emit" or "script"
    std::string name;  // the event, or the window label
    std::string body;  // the payload as JSON, or the script
    bool operator==(const Entry&) const = default;
  };

  explicit RecordingApp(std::vector<std::string> labels = {"main"}) : m_labels(std::move(labels)) {}

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({"emit", std::string(event), payload.dump()});
    m_emitted.notify_all();
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(m_mutex);
    return m_labels;
  }
  void eval_script(std::string_view label, const std::string& script) override {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({"script", std::string(label), script});
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
  }
  // "event payload" for every emit, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (e.kind == "emit") out.push_back(e.name + " " + e.body);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
  }
  // Waits, bounded, for an emit of `event` (from any thread).
  bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_mutex);
    return m_emitted.wait_for(lock, timeout, [&] {
      return std::any_of(m_entries.begin(), m_entries.end(),
                         [&](const Entry& e) { return e.kind == "emit" && e.name == event; });
    });
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_emitted;
  std::vector<std::string> m_labels;
  std::vector<Entry> m_entries;
};

// An engine that answers what the test scripted and records what it was asked.
class ScriptedEngine final : public TranscriptionEngine {
 public:
  struct Call {
    std::filesystem::path model_dir;
    std::size_t samples = 0;
    TranscribeOptions options;
  };

  std::type_index type_id() const override { return typeid(ScriptedEngine); }
  Result<void> prepare(const std::filesystem::path& model_dir) override {
    std::lock_guard lock(m_mutex);
    m_prepared.push_back(model_dir);
    if (prepare_error) return Error{*prepare_error};
    return success();
  }
  Result<std::string> transcribe(std::vector<float> samples, TranscribeOptions options) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(
        {m_prepared.empty() ? std::filesystem::path{} : m_prepared.back(), samples.size(), options});
    return reply;
  }
  bool supports_partials() const override {
    ++m_partials_asked;
    return partials;
  }
  bool second_capability() const override { return false; }
  std::any as_any() override { return this; }

  std::vector<Call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  int partials_asked() const { return m_partials_asked; }

  Result<std::string> reply = std::string("hello world");
  std::optional<std::string> prepare_error;
  bool partials = false;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::filesystem::path> m_prepared;
  std::vector<Call> m_calls;
  mutable std::atomic<int> m_partials_asked = 0;
};

class FixedLocalClock final : public LocalClock {
 public:
  LocalDateTime now() const override { return {2026, 3, 4, 9, 5}; }  // a Wednesday
};

struct UsageEvent {
  std::string event;
  std::string distinct_id;
  std::map<std::string, Json> properties;
};

struct AutoLearnStart {
  std::int64_t transcription_id = 0;
  std::string text;
  std::optional<AppContext> app;
  std::optional<InputMark> pasted_at;
};

// The desktop's input as far as the pipeline asks it: each mark numbers the
// pastes and history rows that came before it.
class MarkedInput final : public RawInput {
 public:
  struct Seen {
    std::size_t pastes = 0;
    std::size_t rows = 0;
  };
  void on_key(KeyHandler) override {}
  Result<InputMark> mark() override {
    if (!answers) return fail("the desktop's input did not answer in time");
    marks.push_back(seen());
    return InputMark{marks.size()};
  }
  bool edited_since(const InputMark&, const WindowOwner&) const override { return false; }

  std::function<Seen()> seen;
  bool answers = true;
  std::vector<Seen> marks;
};

using test::LogLines;

class DictationRig {
 public:
  // `engine_override` replaces the scripted engine (a real cloud engine, say).
  explicit DictationRig(std::shared_ptr<TranscriptionEngine> engine_override = nullptr,
                        std::uint64_t cap_seconds = kCaptureCapSeconds);
  ~DictationRig();

  // Starts a recording with `settings` and feeds `seconds` of a tone at 48 kHz mono.
  void record(double seconds, const Settings& settings);
  // Stops the recording and runs the pipeline to its end.
  Result<std::string> stop(const Settings& settings, std::optional<RecordingId> only = std::nullopt);
  // Sends the kept audio of `recording` again and runs the pipeline to its end.
  Result<std::string> retry(const Settings& settings, RecordingId recording);
  // Focus on an application, optionally a browser with a focused field.
  void focus_app(const std::string& process_path, const std::string& name, const std::string& title);

  LogLines logs;
  ManualRuntime runtime;
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<LearningDb> db;
  std::unique_ptr<Recorder> recorder;
  std::vector<StreamingJob> jobs;
  std::shared_ptr<RecordingApp> app =
      std::make_shared<RecordingApp>(std::vector<std::string>{"main", "overlay-1"});

  FakeForegroundWindowQuery foreground;
  FakeAccessibilityReader accessibility;
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock wait_clock;
  std::unique_ptr<ClipboardInserter> inserter;
  FixedLocalClock local_clock;
  std::vector<UsageEvent> usage;
  std::vector<AutoLearnStart> autolearn;
  PipelineServices services;
  std::filesystem::path data_dir;
  std::filesystem::path model_dir = "/models";

  // What Ctrl+V delivered to the focused application.
  std::vector<std::string> pasted;
};

Settings test_settings();

}  // namespace velmora::testing
