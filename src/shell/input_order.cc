/*
 * Holds back a window's input so that a button press waits until the page reports seeing every key
 * press handed on before it. goes_now passes input straight through only while nothing is held.
 * hold queues the rest, and release drains the queue in order, stopping at a press that is still
 * ahead of the page's count and asking the page through wait_for_page. The page's answer, give_up
 * and page_replaced each run release again, and the timer runs only while m_asked is nonzero.
 */
#include "shell/input_order.h"

#include <algorithm>
#include <utility>

namespace velmora {

InputOrder::InputOrder(Hooks hooks) : m_hooks(std::move(hooks)) {}

bool InputOrder::goes_now(Input input) {
  if (!m_held.empty() || m_releasing) return false;
  // For example, with 3 keys sent and 2 seen, the press is held.
  if (input == Input::ButtonPress && m_sent > m_seen) return false;
  if (input == Input::KeyPress) ++m_sent;
  return true;
}

void InputOrder::hold(Input input, std::function<void()> deliver) {
  m_held.push_back({input, std::move(deliver)});
  if (m_held.size() == 1 && !m_releasing) release();
}

void InputOrder::page_has_seen(std::uint64_t keys) {
  // Only keys handed on count: the page cannot have seen more.
  keys = std::min(keys, m_sent);
  // Stale or repeated counts, such as 2 arriving after 3, change nothing.
  if (keys <= m_seen) return;
  m_seen = keys;
  // The page is catching up: the wait goes on while it does.
  if (m_asked != 0) m_hooks.start_timer(kGiveUpAfter);
  release();
}

void InputOrder::give_up() {
  // Treats every key sent as seen, so a waiting press can go on.
  m_seen = m_sent;
  release();
}

void InputOrder::page_replaced() {
  m_sent = 0;
  m_seen = 0;
  if (m_asked != 0) {
    m_asked = 0;
    m_hooks.stop_timer();
  }
  release();
}

void InputOrder::wait_for_page() {
  // The page is asked only once per count, so another stall at the same count keeps the timer that
  // is already running.
  if (m_asked == m_sent) return;
  m_asked = m_sent;
  m_hooks.ask_page(m_sent);
  m_hooks.start_timer(kGiveUpAfter);
}

void InputOrder::release() {
  // Guards against re-entry: a deliver that leads back here returns at once, and the outer loop
  // carries on draining in order.
  if (m_releasing) return;
  m_releasing = true;
  while (!m_held.empty()) {
    if (m_held.front().input == Input::ButtonPress && m_sent > m_seen) {
      m_releasing = false;
      wait_for_page();
      return;
    }
    Held next = std::move(m_held.front());
    m_held.pop_front();
    if (next.input == Input::KeyPress) ++m_sent;
    next.deliver();
  }
  m_releasing = false;
  // Everything has gone out, so nothing waits on the page and its timer is stopped.
  if (m_asked != 0) {
    m_asked = 0;
    m_hooks.stop_timer();
  }
}

}  // namespace velmora
