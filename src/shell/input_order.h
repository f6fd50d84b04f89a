// Keeps a page window's clicks behind the keys typed before them. The web
// engine hands its web process one key at a time, each once the last one is
// answered, but pointer events in a queue of their own: while the web process
// is slow (a machine busy with a build), a click on a form's button can reach
// the page before the last keys typed into the form, and the form is sent
// without them. So a button press that follows keys the page has not seen yet
// waits until it has seen them, and input that comes meanwhile waits behind
// it, in the order it came. The page counts the keys it sees and says so when
// asked; if it stops seeing keys before it has seen them all (a page that
// reloads, a key it never gets), the wait ends after kGiveUpAfter without one.
// Main thread only, like the window it belongs to; without the toolkit.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

namespace velmora {

class InputOrder {
 public:
  static constexpr std::chrono::milliseconds kGiveUpAfter{3000};

  enum class Input { KeyPress, ButtonPress, Other };

  struct Hooks {
    // Asks the page to say when it has seen `keys` key presses (page_has_seen).
    std::function<void(std::uint64_t keys)> ask_page;
    // (Re)starts the one timer that calls give_up(), and stops it.
    std::function<void(std::chrono::milliseconds)> start_timer;
    std::function<void()> stop_timer;
  };

  explicit InputOrder(Hooks hooks);

  // Whether an input event for the window goes on now (then it counts as
  // handed on); if not, the caller hands it to hold().
  bool goes_now(Input input);
  // Keeps an input event that does not go now; `deliver` hands it on later,
  // in order.
  void hold(Input input, std::function<void()> deliver);

  // The page's count of the key presses it has seen.
  void page_has_seen(std::uint64_t keys);
  // The page has seen no key for kGiveUpAfter: what waits goes on.
  void give_up();
  // A new document in the window: it counts from nothing, and will not
  // answer what the last one was asked.
  void page_replaced();

  std::size_t waiting() const { return m_held.size(); }

 private:
  struct Held {
    Input input;
    std::function<void()> deliver;
  };
  void release();
  void wait_for_page();

  const Hooks m_hooks;
  std::uint64_t m_sent = 0;   // key presses handed on to the page
  std::uint64_t m_seen = 0;   // those the page has said it saw
  std::uint64_t m_asked = 0;  // the count the page was last asked for; 0 while nothing waits for it
  bool m_releasing = false;   // what arrives while held input goes on queues behind it
  std::deque<Held> m_held;
};

}  // namespace velmora
