// The channel between the shell and one window's page, without the toolkit:
// what the page listens for, what is held for it until it has loaded, and
// where its requests go. The shell tells it what happens ("the page has
// loaded", "a message came", "deliver this event") and it answers through the
// window's PageHost. Main thread only, like the window it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/bridge.h"
#include "shell/command_call.h"

namespace velmora {

// The answer to a call that no command took.
std::string command_not_found(std::string_view name);

// What a page's channel asks of the shell around it. Main thread, except send().
class PageHost {
 public:
  virtual ~PageHost() = default;

  // Starts loading the page of window `label`; nothing once it has started.
  virtual void start_load(std::string_view label) = 0;
  // Runs `script` in the page of window `label` as it is now.
  virtual void evaluate(std::string_view label, const std::string& script) = 0;
  // Any thread, also once the window is gone: runs `script` in the page of
  // window `label` soon, on the main thread, if the window is still there.
  virtual void send(std::string label, std::string script) = 0;

  // A command call of a page; false when no command takes it.
  virtual bool call_command(CommandCall call) = 0;

  // What a page asks of its own window.
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual void begin_drag(std::string_view label) = 0;
  virtual void set_visible_area(std::string_view label, const bridge::VisibleArea& area) = 0;
  // Asks the user for a folder; `chosen` is called once, on the main thread,
  // with the folder or nothing when the user cancelled.
  using FolderChosen = std::function<void(std::optional<std::string> folder)>;
  virtual void pick_folder(std::string_view label, const bridge::PickFolder& request,
                           FolderChosen chosen) = 0;
};

class PageChannel {
 public:
  // Generous: a page loads in well under a second, and what is held meanwhile
  // is a handful of events. The bound only stops a page that never loads from
  // holding without end: past it the oldest is dropped.
  static constexpr std::size_t kMaxHeld = 4096;

  // `page_events`: the events the page will listen for, when known (see
  // WindowOptions::page_events).
  PageChannel(std::string label, std::optional<std::vector<std::string>> page_events, PageHost& host);

  const std::string& label() const { return m_label; }

  // The page has finished loading (or failed to: what was held then goes to
  // no page rather than waiting for ever). What was held is delivered in the
  // order it came, the events only if the page now listens for them.
  void page_loaded();

  // An application event for the page, as `script`. A page not loaded yet has
  // not said what it listens for: it gets the event once it has, and the
  // event loads it, unless it is one the page will not listen for.
  void deliver_event(std::string_view event, const std::string& script);
  // A script for the page: run now, or held (and the page loaded) until it has loaded.
  void run_script(const std::string& script);
  // The page's window gained or lost the focus.
  void focus_changed(bool focused);

  // One message of the page (bridge protocol).
  void handle(std::string_view message);

 private:
  struct Held {
    std::optional<std::string> event;  // an application event, delivered only if the page listens for it
    std::string script;
  };

  void hold(Held held);
  void handle(const bridge::Request& request);
  // Answers go back through the main loop, and only to a window that still exists.
  static void reply(PageHost& host, std::string label, std::int64_t id, const CommandAnswer& answer);
  void reply(std::int64_t id, const CommandAnswer& answer) { reply(m_host, m_label, id, answer); }

  std::string m_label;
  std::optional<std::set<std::string, std::less<>>> m_page_events;
  PageHost& m_host;
  bool m_loaded = false;
  std::set<std::string, std::less<>> m_listened;
  std::deque<Held> m_held;
};

}  // namespace velmora
