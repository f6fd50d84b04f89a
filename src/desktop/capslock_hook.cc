#include "desktop/capslock_hook.h"

#include <utility>

#include "base/log.h"

namespace velmora {

CapsLockHook::CapsLockHook(Runtime& runtime, EventEmitter& events, SourceFactory make_source,
                           std::chrono::milliseconds threshold)
    : m_runtime(runtime), m_events(events), m_make_source(std::move(make_source)), m_threshold(threshold) {}

CapsLockHook::~CapsLockHook() {
  release();
  m_token.invalidate_and_wait();
}

void CapsLockHook::install() {
  MutexLock lock(m_install_mutex);
  if (m_installed) return;
  auto source = m_make_source();
  if (source) {
    auto started = (*source)->start({[this] { on_key_down(); }, [this] { on_key_up(); }});
    if (!started) source = std::move(started).take_error();
  }
  m_installed = true;
  log_info("CapsLock push-to-talk hook installed (threshold: {} ms)", m_threshold.count());
  if (!source) {
    log_error("CapsLock hook exited: {}", source.error());
    return;
  }
  m_source = std::move(*source);
}

void CapsLockHook::release() {
  MutexLock lock(m_install_mutex);
  if (!m_installed) return;
  if (m_source) m_source->stop();
  m_source.reset();
  m_installed = false;
  {
    // A hold that was under way ends with the hook: no press can follow.
    MutexLock key(m_key_mutex);
    m_down = false;
    m_press_emitted = false;
    ++m_press;
  }
  log_info("CapsLock push-to-talk hook released");
}

bool CapsLockHook::installed() const {
  MutexLock lock(m_install_mutex);
  return m_installed;
}

// Every emit happens under the key lock, so the events of one hold always
// arrive in order (a key-up can never overtake the press it ends). The
// listeners only set a class or spawn a task, so holding it is brief.
void CapsLockHook::on_key_down() {
  MutexLock lock(m_key_mutex);
  if (m_down) return;  // auto-repeat
  m_down = true;
  m_press_emitted = false;
  const std::uint64_t press = ++m_press;
  log_info("CapsLock down — arming threshold");
  m_events.emit("capslock://arming", Json());
  m_runtime.run_after(m_threshold, m_token.bind([this, press] { on_threshold(press); }));
}

void CapsLockHook::on_key_up() {
  MutexLock lock(m_key_mutex);
  if (!m_down) return;
  m_down = false;
  const bool was_pressed = std::exchange(m_press_emitted, false);
  m_events.emit(was_pressed ? "capslock://release" : "capslock://disarm", Json());
}

void CapsLockHook::on_threshold(std::uint64_t press) {
  MutexLock lock(m_key_mutex);
  if (!m_down || m_press != press) {
    log_info("CapsLock released before threshold — ignored");
    return;
  }
  m_press_emitted = true;
  log_info("CapsLock threshold reached — emitting press");
  m_events.emit("capslock://press", Json());
}

}  // namespace velmora
