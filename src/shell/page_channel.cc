/*
 * Keeps one window's page in step with the shell. Scripts and events sent before page_loaded are
 * held in order, then run, and events reach only a page that listens for them. Page messages are
 * parsed and dispatched to the PageHost, each gated by page_may for this window's label. Answers
 * to requests that carry an id go back through PageHost::send, which commands and the folder
 * picker may call later.
 */
#include "shell/page_channel.h"

#include <utility>
#include <variant>

#include "base/log.h"
#include "shell/permissions.h"

namespace velmora {

// For a name of open the answer reads: Command open not found.
std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

PageChannel::PageChannel(std::string label, std::optional<std::vector<std::string>> page_events,
                         PageHost& host)
    : m_label(std::move(label)), m_host(host) {
  // Left unset when no list is given, which deliver_event reads as any event may be listened for.
  if (page_events) m_page_events.emplace(page_events->begin(), page_events->end());
}

void PageChannel::page_loaded() {
  m_loaded = true;
  // m_held is emptied before anything runs and m_loaded is already true, so whatever is sent while
  // the held scripts run goes straight to the page instead of into the queue.
  std::deque<Held> held;
  held.swap(m_held);
  for (const auto& delivery : held) {
    // A held script (no event) always runs; a held event is dropped if the page did not start
    // listening for it while loading.
    if (!delivery.event || m_listened.contains(*delivery.event)) m_host.evaluate(m_label, delivery.script);
  }
}

void PageChannel::deliver_event(std::string_view event, const std::string& script) {
  if (!page_may(m_label, PageFacility::Events)) return;
  if (m_loaded) {
    if (m_listened.contains(event)) m_host.evaluate(m_label, script);
  } else if (!m_page_events || m_page_events->contains(event)) {
    hold(Held{std::string(event), script});
  }
}

void PageChannel::run_script(const std::string& script) {
  if (m_loaded) {
    m_host.evaluate(m_label, script);
  } else {
    hold(Held{std::nullopt, script});
  }
}

void PageChannel::focus_changed(bool focused) {
  if (page_may(m_label, PageFacility::FocusNotices)) run_script(bridge::focus_script(focused));
}

void PageChannel::hold(Held held) {
  // With 4096 already held, the next one pushes out the oldest, so the queue never grows past
  // kMaxHeld.
  if (m_held.size() >= kMaxHeld) {
    log_error("window {} has not loaded its page; dropping what was sent to it first", m_label);
    m_held.pop_front();
  }
  m_held.push_back(std::move(held));
  // Called on every hold; the host does nothing once loading has started.
  m_host.start_load(m_label);
}

void PageChannel::reply(PageHost& host, std::string label, std::int64_t id, const CommandAnswer& answer) {
  host.send(std::move(label), bridge::reply_script(id, answer));
}

void PageChannel::handle(std::string_view message) {
  auto parsed = bridge::parse_request(message);
  if (auto* error = std::get_if<bridge::ParseError>(&parsed)) {
    // A message whose id could not be read gets no answer at all.
    if (error->id) reply(*error->id, Error{error->message});
    return;
  }
  handle(std::get<bridge::Request>(parsed));
}

void PageChannel::handle(const bridge::Request& request) {
  const auto refuse = [this](std::int64_t id) { reply(id, fail("not allowed in window {}", m_label)); };

  if (const auto* invoke = std::get_if<bridge::Invoke>(&request)) {
    CommandCall call{invoke->name, invoke->args,
                     [&host = m_host, label = m_label, id = invoke->id](CommandAnswer answer) {
                       reply(host, label, id, answer);
                     }};
    if (!m_host.call_command(std::move(call))) reply(invoke->id, Error{command_not_found(invoke->name)});
  } else if (const auto* listen = std::get_if<bridge::Listen>(&request)) {
    // A refused listen, drag or visible area is dropped without an answer; only requests that
    // carry an id are refused aloud.
    if (page_may(m_label, PageFacility::Events)) m_listened.insert(listen->event);
  } else if (const auto* unlisten = std::get_if<bridge::Unlisten>(&request)) {
    if (const auto it = m_listened.find(unlisten->event); it != m_listened.end()) m_listened.erase(it);
  } else if (std::holds_alternative<bridge::Drag>(request)) {
    if (page_may(m_label, PageFacility::WindowDrag)) m_host.begin_drag(m_label);
  } else if (const auto* op = std::get_if<bridge::WindowOp>(&request)) {
    if (!page_may(m_label, PageFacility::OwnWindow)) return refuse(op->id);
    // Any op other than show or hide is taken as focus.
    auto result = op->op == "show"   ? m_host.show_window(m_label)
                  : op->op == "hide" ? m_host.hide_window(m_label)
                                     : m_host.focus_window(m_label);
    // Success answers with an empty OrderedJson, failure with the result's error.
    reply(op->id, result ? CommandAnswer(OrderedJson()) : CommandAnswer(std::move(result).take_error()));
  } else if (const auto* pick = std::get_if<bridge::PickFolder>(&request)) {
    if (!page_may(m_label, PageFacility::Dialogs)) return refuse(pick->id);
    m_host.pick_folder(m_label, *pick,
                       [&host = m_host, label = m_label, id = pick->id](std::optional<std::string> folder) {
                         // A cancelled pick also succeeds, answering an empty OrderedJson instead
                         // of an error.
                         reply(host, label, id, folder ? OrderedJson(*folder) : OrderedJson());
                       });
  } else if (const auto* area = std::get_if<bridge::VisibleArea>(&request)) {
    if (page_may(m_label, PageFacility::OwnWindow)) m_host.set_visible_area(m_label, *area);
  }
}

}  // namespace velmora
