// A window shell for tests: records windows, scripts, events and exits, runs
// posted work when the test says so, and answers the queries it is given.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/thread_context.h"
#include "shell/shell.h"

namespace velmora::testing {

// The fake window shell has two sides. Tests set the public fields first, and then the code under
// test runs and the test reads the records. One mutex guards the records, the posted queue, the
// listeners and the paint step. Command, close and event handlers, posted tasks and the paint step
// are run with that mutex released, so they can call back into the shell without deadlocking.
class FakeShell final : public Shell {
 public:
  struct Emitted {
    std::string event;
    Json payload;
  };
  struct Script {
    std::string label;
    std::string script;
  };

  // ---- what the test scripts ----
  std::vector<MonitorInfo> monitor_list;
  // Returned by primary_monitor when monitors_fail is false. Leaving it empty models a system that
  // reports no primary monitor.
  std::optional<MonitorInfo> primary;
  // When set, monitors and primary_monitor both fail with the same text before monitor_list or
  // primary is read.
  bool monitors_fail = false;
  std::set<std::string> failing_windows;  // create_window fails for these labels

  // ---- what the test reads ----
  std::map<std::string, WindowOptions, std::less<>> windows;
  // Visibility per label. It starts from WindowOptions::visible at creation and then changes only
  // through show and hide. is_window_visible answers false for a label that was never created.
  std::map<std::string, bool, std::less<>> visible;
  std::vector<std::string> operations;  // "show main", "focus main", "maximize main", ...
  // Holds the limit from the latest after_first_paint call, so a test can check how long the code
  // was willing to wait.
  std::optional<std::chrono::milliseconds> after_paint_limit;

  // Each reader returns a copy taken under the lock, so a test can read while code under test is
  // still running on another thread.
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(m_mutex);
    return m_emitted;
  }
  std::vector<Script> scripts() const {
    std::lock_guard lock(m_mutex);
    return m_scripts;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
  }
  // Windows, visibility, posted tasks, listeners and the exit code are kept. A test can clear what
  // it has read between phases without losing the windows it set up.
  void clear_records() {
    std::lock_guard lock(m_mutex);
    m_emitted.clear();
    m_scripts.clear();
    operations.clear();
  }

  // Runs what was posted to the main loop.
  void run_posted() {
    // A task may post more work, so this loops. Each pass swaps the whole queue out under the lock
    // and runs that batch unlocked. The call returns only on a pass that finds the queue empty.
    for (;;) {
      std::vector<PostedTask> tasks;
      {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_posted);
      }
      if (tasks.empty()) return;
      for (auto& task : tasks) task();
    }
  }

  // A page calls a command.
  bool call(CommandCall call) { return m_commands && m_commands(std::move(call)); }
  // The user asks to close a window; true when the close was cancelled.
  bool request_close(std::string_view label) { return m_close && m_close(label); }

  // ---- Shell ----
  void emit(std::string_view event, const Json& payload) override {
    // The event is recorded before any listener runs. The matching listeners are copied out first,
    // so a listener that emits or listens again neither deadlocks nor disturbs the iteration.
    // Listeners added during this emit are not called for it.
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(m_mutex);
      m_emitted.push_back({std::string(event), payload});
      const auto range = m_listeners.equal_range(std::string(event));
      for (auto it = range.first; it != range.second; ++it) listeners.push_back(it->second);
    }
    for (const auto& listener : listeners) listener(payload);
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, options] : windows) labels.push_back(label);
    return labels;
  }
  void eval_script(std::string_view label, const std::string& script) override {
    std::lock_guard lock(m_mutex);
    m_scripts.push_back({std::string(label), script});
  }
  void set_command_handler(CommandHandler handler) override { m_commands = std::move(handler); }
  void set_close_handler(CloseHandler handler) override { m_close = std::move(handler); }
  // Calls setup at once on the calling thread and turns a failed result into kFatalExitCode. No
  // event loop follows, so run returns as soon as setup does.
  int run(SetupHook setup) override {
    auto result = setup();
    return result ? 0 : kFatalExitCode;
  }
  // Only one step is held, so a second call replaces both the step and its limit. Nothing times
  // out here: the step runs only when the test calls paint.
  void after_first_paint(SetupHook step, std::chrono::milliseconds at_most) override {
    std::lock_guard lock(m_mutex);
    m_after_paint = std::move(step);
    after_paint_limit = at_most;
  }
  // The main page reports its first paint: runs what waited for it.
  Result<void> paint() {
    // The step is taken out with exchange, so it runs at most once. A later paint, or a paint with
    // nothing waiting, succeeds without doing anything.
    SetupHook step;
    {
      std::lock_guard lock(m_mutex);
      step = std::exchange(m_after_paint, nullptr);
    }
    return step ? step() : success();
  }
  // Lets a test see whether the code chose to defer work until the first paint rather than doing
  // it during setup.
  bool waits_for_paint() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_after_paint);
  }
  // Creating a label again overwrites its options and resets its visibility from the new options.
  // A label listed in failing_windows fails without being recorded.
  Result<void> create_window(const WindowOptions& options) override {
    if (failing_windows.contains(options.label)) return fail("cannot create {}", options.label);
    std::lock_guard lock(m_mutex);
    windows[options.label] = options;
    visible[options.label] = options.visible;
    return success();
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(m_mutex);
    return windows.contains(label);
  }
  // Show and hide set visibility. Focus, maximize and the mouse calls pass nullopt, so visibility
  // stays as it was.
  Result<void> show_window(std::string_view label) override { return record("show", label, true); }
  Result<void> hide_window(std::string_view label) override { return record("hide", label, false); }
  Result<void> focus_window(std::string_view label) override { return record("focus", label, std::nullopt); }
  Result<void> maximize_window(std::string_view label) override {
    return record("maximize", label, std::nullopt);
  }
  Result<void> set_ignore_mouse(std::string_view label, bool ignore) override {
    return record(ignore ? "ignore-mouse" : "accept-mouse", label, std::nullopt);
  }
  bool is_window_visible(std::string_view label) override {
    std::lock_guard lock(m_mutex);
    const auto it = visible.find(label);
    return it != visible.end() && it->second;
  }
  Result<std::vector<MonitorInfo>> monitors() override {
    if (monitors_fail) return fail("no monitors");
    return monitor_list;
  }
  Result<std::optional<MonitorInfo>> primary_monitor() override {
    if (monitors_fail) return fail("no monitors");
    return primary;
  }
  // The handler is discarded, so exit only ever records a code.
  void set_quit_handler(std::function<void()>) override {}
  // The multimap keeps every listener registered for an event. Equal keys stay in insertion order,
  // so emit calls them in the order they were added.
  void listen(std::string event, Listener listener) override {
    std::lock_guard lock(m_mutex);
    m_listeners.emplace(std::move(event), std::move(listener));
  }
  void post(PostedTask task) override {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(task));
  }
  // The test's thread stands for the main loop's.
  bool runs_tasks_here() const override { return m_main.runs_tasks_here(); }
  // Only the code is stored and the last call wins. Nothing stops, and later calls still work.
  void exit(int code) override {
    std::lock_guard lock(m_mutex);
    m_exit_code = code;
  }

 private:
  // Unknown labels are refused before anything is logged, so operations lists only calls on
  // existing windows. Each entry is the verb, a space and the label, for example "hide main".
  Result<void> record(const char* what, std::string_view label, std::optional<bool> now_visible) {
    std::lock_guard lock(m_mutex);
    if (!windows.contains(label)) return fail("window {} not found", label);
    operations.push_back(std::string(what) + " " + std::string(label));
    if (now_visible) visible[std::string(label)] = *now_visible;
    return success();
  }

  const ThreadContext m_main;
  mutable std::mutex m_mutex;
  CommandHandler m_commands;
  CloseHandler m_close;
  std::vector<Emitted> m_emitted;
  std::vector<Script> m_scripts;
  std::vector<PostedTask> m_posted;
  SetupHook m_after_paint;
  std::multimap<std::string, Listener> m_listeners;
  std::optional<int> m_exit_code;
};

}  // namespace velmora::testing
