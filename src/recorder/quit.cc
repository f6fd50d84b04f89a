/*
 * Applies the quit rules to a dictation in progress and bounds the whole tear-down in time.
 * end_dictation_for_quit closes the recorder, then waits in two stages against deadlines measured
 * from quit_at, cancelling requests between them. clipboard_handover_time gives what is left of
 * the handover window. QuitDeadline runs a watchdog thread that ends the process at its deadline
 * unless its destructor stands it down first, and step names the current stage for that log line.
 */
#include "recorder/quit.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"

namespace velmora {

QuitOutcome end_dictation_for_quit(Recorder& recorder, AppHandle& app,
                                   std::chrono::steady_clock::time_point quit_at,
                                   const std::function<void()>& cancel_requests, QuitLimits limits) {
  switch (recorder.close(app)) {
    case RecorderState::Ready:
      return QuitOutcome::Idle;
    case RecorderState::Recording:
      log_info("Quitting: the recording in progress was dropped");
      return QuitOutcome::RecordingDropped;
    case RecorderState::Transcribing:
      break;
  }
  log_info("Quitting: waiting up to {} ms for the dictation's reply", limits.reply_grace.count());
  // Both waits count from the quit, not from now: with the defaults the second wait ends 5500 ms
  // after the quit, so it gets only what the first left, about 500 ms.
  if (recorder.wait_until_ready(quit_at + limits.reply_grace)) {
    log_info("Quitting: the dictation ended");
    return QuitOutcome::Finished;
  }
  // A reply that has come meanwhile is not touched: only requests still in
  // flight (or not yet sent) are.
  log_warn("Quitting: no reply within {} ms; the dictation's requests are cancelled",
           limits.reply_grace.count());
  if (cancel_requests) cancel_requests();
  if (recorder.wait_until_ready(quit_at + limits.settle_limit)) return QuitOutcome::Cancelled;
  log_warn("Quitting: the dictation did not end in time");
  return QuitOutcome::Unsettled;
}

std::chrono::milliseconds clipboard_handover_time(std::chrono::steady_clock::time_point quit_at,
                                                  std::chrono::steady_clock::time_point now,
                                                  QuitLimits limits) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(quit_at + limits.handover_limit - now);
  // With a quit at 0 and now at 5200 ms, the 5700 ms limit leaves 500 ms, under the 1000 ms cap;
  // once past the limit, the negative remainder clamps to 0.
  return std::clamp(left, std::chrono::milliseconds{0}, limits.clipboard_handover);
}

QuitDeadline::QuitDeadline(std::chrono::steady_clock::time_point deadline, int exit_code,
                           ForceExit force_exit)
    : m_watchdog([this, deadline, exit_code, force_exit = std::move(force_exit)] {
        watch(deadline, exit_code, force_exit);
      }) {}

QuitDeadline::~QuitDeadline() {
  {
    MutexLock lock(m_mutex);
    // Set under the lock, so the woken watchdog sees it before deciding to end the process; the
    // join then waits for that thread to return.
    m_done = true;
  }
  m_changed.notify_all();
  m_watchdog.join();
}

void QuitDeadline::step(std::string_view name) {
  MutexLock lock(m_mutex);
  m_step = std::string(name);
}

void QuitDeadline::watch(std::chrono::steady_clock::time_point deadline, int exit_code,
                         const ForceExit& force_exit) {
  pthread_setname_np(pthread_self(), "velmora-quit");
  MutexLock lock(m_mutex);
  while (!m_done) {
    if (m_changed.wait_until(lock, deadline)) continue;
    if (m_done) return;
    log_error("Quitting took too long ({}): the program ends now", m_step);
    if (force_exit) {
      force_exit(exit_code);
      return;
    }
    std::fflush(nullptr);
    ::_exit(exit_code);
  }
}

}  // namespace velmora
