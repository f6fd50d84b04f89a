// The stream control and the capture thread: one stream of the microphone at
// a time, held open, closed when it fails and reopened after a growing wait.
#include <algorithm>
#include <utility>

#include "audio/capture_private.h"
#include "base/exception_text.h"
#include "base/log.h"

namespace velmora::detail {

void StreamControl::request_stop() {
  {
    MutexLock guard(m_lock);
    m_stop = true;
    // Clearing the number that accepts() compares against makes every stream's data callback stop
    // appending at once, before the thread has woken and closed anything.
    m_accepting.store(0, std::memory_order_release);
  }
  m_changed.notify_all();
}

std::optional<StreamConfig> StreamControl::live_format() const {
  MutexLock guard(m_lock);
  return m_live;
}

bool StreamControl::ended() const {
  MutexLock guard(m_lock);
  return m_ended;
}

// Waits for try number 1, the thread's first open, whose failure the caller reports and which ends
// the thread.
Result<StreamConfig> StreamControl::first_try(std::chrono::milliseconds limit) { return await_try(1, limit); }

// When a stream is already live its format comes back at once. Otherwise the thread is asked to
// cut its wait short, and the caller waits for the first try not yet begun. With 3 tries begun it
// waits for try 4, so a try already under way does not count.
Result<StreamConfig> StreamControl::reopen_now(std::chrono::milliseconds limit) {
  std::uint64_t wanted = 0;
  {
    MutexLock guard(m_lock);
    if (m_live) return *m_live;
    wanted = m_tries_begun + 1;
    m_retry_now = true;
  }
  m_changed.notify_all();
  return await_try(wanted, limit);
}

void StreamControl::wait_until_ended(std::chrono::milliseconds limit) {
  MutexLock guard(m_lock);
  m_changed.wait_for(guard, limit, [&]() REQUIRES(m_lock) { return m_ended; });
}

std::optional<StreamPlace> StreamControl::begin_recording() {
  MutexLock guard(m_stream_lock);
  m_recording = true;
  // Taken first: smaller buffers hurry on what is on its way.
  auto place = place_now();
  if (m_stream) buffer_size(*m_stream, true);
  return place;
}

std::optional<StreamPlace> StreamControl::here() {
  MutexLock guard(m_stream_lock);
  return place_now();
}

void StreamControl::end_recording() {
  MutexLock guard(m_stream_lock);
  m_recording = false;
  if (m_stream) buffer_size(*m_stream, false);
}

// Lock-free, since the stream's callback thread calls it for every buffer.
bool StreamControl::accepts(std::uint64_t stream) const {
  return m_accepting.load(std::memory_order_acquire) == stream;
}

void StreamControl::cap_reached() {
  {
    MutexLock guard(m_lock);
    m_cap_reached = true;
  }
  m_changed.notify_all();
}

void StreamControl::stream_failed(std::uint64_t stream) {
  {
    MutexLock guard(m_lock);
    // A report from an older stream is ignored. If stream 2 reports after try 3 has begun, stream
    // 3 is left as it is.
    if (stream != m_current) return;
    m_failed = true;
    m_live.reset();
    m_accepting.store(0, std::memory_order_release);
  }
  m_changed.notify_all();
}

// Returns true when stopping. A reopen_now() request ends the wait early.
bool StreamControl::wait_before_try(std::chrono::milliseconds delay) {
  MutexLock guard(m_lock);
  m_changed.wait_for(guard, delay, [&]() REQUIRES(m_lock) { return m_stop || m_retry_now; });
  return m_stop;
}

// Clearing m_failed here keeps an old stream's failure from waking wait_while_running() for the
// new one.
std::uint64_t StreamControl::begin_try() {
  MutexLock guard(m_lock);
  ++m_tries_begun;
  m_retry_now = false;
  m_current = m_tries_begun;
  m_failed = false;
  return m_current;
}

void StreamControl::try_ended(Result<StreamConfig> outcome) {
  {
    MutexLock guard(m_lock);
    // An on_error that arrives between begin_try() and here sets m_failed. That stream is then
    // never made live, even though its open succeeded.
    if (outcome && !m_failed) {
      m_live = *outcome;
      m_retry_now = false;
      // After request_stop() the stream stays unaccepted, so it feeds nothing while the thread
      // winds down.
      if (!m_stop) m_accepting.store(m_current, std::memory_order_release);
    }
    m_last_try = std::move(outcome);
    ++m_tries_ended;
  }
  m_changed.notify_all();
}

void StreamControl::set_stream(InputStream* stream, std::uint64_t number) {
  MutexLock guard(m_stream_lock);
  m_stream = stream;
  m_stream_number = number;
  if (m_stream && m_recording) buffer_size(*m_stream, true);
}

StreamControl::Wake StreamControl::wait_while_running() {
  MutexLock guard(m_lock);
  // Stop wins over the cap, and the cap over a failure. The cap flag is reset as it is read, so
  // each cap_reached() wakes the thread once.
  m_changed.wait(guard, [&]() REQUIRES(m_lock) { return m_stop || m_failed || m_cap_reached; });
  if (m_stop) return Wake::Stop;
  if (std::exchange(m_cap_reached, false)) return Wake::CapReached;
  return Wake::Failed;
}

void StreamControl::end() {
  {
    MutexLock guard(m_lock);
    m_ended = true;
    m_live.reset();
    m_accepting.store(0, std::memory_order_release);
  }
  m_changed.notify_all();
}

Result<StreamConfig> StreamControl::await_try(std::uint64_t wanted, std::chrono::milliseconds limit) {
  MutexLock guard(m_lock);
  // A stream that the thread's own try opened meanwhile will do as well.
  const bool settled = m_changed.wait_for(
      guard, limit, [&]() REQUIRES(m_lock) { return m_tries_ended >= wanted || m_ended || m_live; });
  if (!settled) return fail("The microphone did not become ready in time");
  // The thread's own try opened a stream before the wanted try ended, so that stream's format is
  // returned.
  if (m_tries_ended < wanted && m_live) return *m_live;
  // The thread ended without reaching the wanted try.
  if (m_tries_ended < wanted) return fail("Audio capture thread exited before signaling ready");
  return *m_last_try;
}

std::optional<StreamPlace> StreamControl::place_now() REQUIRES(m_stream_lock) {
  if (!m_stream) return std::nullopt;
  const auto position = m_stream->position_now();
  if (!position) return std::nullopt;
  return StreamPlace{m_stream_number, *position};
}

// A failed buffer change is only logged. Recording goes on with the current buffers.
void StreamControl::buffer_size(InputStream& stream, bool small) {
  auto done = stream.set_small_buffers(small);
  if (!done) log_warn("Audio stream buffer size change failed: {}", done.error());
}

namespace {

// "default" picks the backend's default device. Any other text is matched against the device name,
// not the id, and the first match wins.
Result<InputDevice> choose_device(CaptureBackend& backend, const std::string& microphone) {
  VELMORA_ASSIGN_OR_RETURN(auto listing, backend.list_devices());
  if (microphone == "default") {
    if (!listing.default_device) return fail("No default input device found");
    return *listing.default_device;
  }
  for (const auto& device : listing.devices) {
    if (device.name && *device.name == microphone) return device;
  }
  return fail("Microphone '{}' not found", microphone);
}

struct OpenedStream {
  std::unique_ptr<InputStream> stream;
  StreamConfig config;
};

Result<OpenedStream> open_stream(const CaptureJob& job, std::uint64_t number) {
  VELMORA_ASSIGN_OR_RETURN(auto device, choose_device(*job.backend, job.microphone));

  VELMORA_ASSIGN_OR_RETURN(const auto config, job.backend->default_config(device),
                           with_context("Failed to get default input config"));

  StreamCallbacks callbacks;
  // Only the thread's current stream feeds the recording: not one whose
  // opener gave up or was stopped, nor one that failed.
  callbacks.on_data = [shared = job.shared, control = job.control, format = config,
                       cap = cap_of(config, job.cap_seconds),
                       number](std::span<const float> buffer, std::uint64_t first_sample) {
    // When append_buffer returns true, the thread is woken so that it reports the cap.
    if (control->accepts(number) && append_buffer(*shared, number, format, cap, buffer, first_sample))
      control->cap_reached();
  };
  callbacks.on_error = [control = job.control, number](const std::string& text) {
    log_error("Audio stream error: {}", text);
    control->stream_failed(number);
  };

  VELMORA_ASSIGN_OR_RETURN(auto stream, job.backend->open(device, config, std::move(callbacks)));
  VELMORA_TRY(stream->start());
  return OpenedStream{std::move(stream), config};
}

}  // namespace

void capture_thread_main(const CaptureJob& job, std::stop_token shutdown) {
  StreamControl& control = *job.control;
  // Stopping the thread's token wakes any wait in the loop through request_stop().
  std::stop_callback on_shutdown(shutdown, [&control] { control.request_stop(); });
  std::unique_ptr<InputStream> stream;
  bool opened_once = false;
  auto delay = job.reopen_first;
  bool reported = false;
  try {
    for (;;) {
      if (stream) {
        const auto wake = control.wait_while_running();
        if (wake == StreamControl::Wake::Stop) break;
        if (wake == StreamControl::Wake::CapReached) {
          tell_cap_reached(*job.shared);
          continue;
        }
        // The stream is taken out of StreamControl before it is destroyed, so begin_recording()
        // and here() never use a freed stream.
        control.set_stream(nullptr);
        stream.reset();
        log_warn("Audio stream closed after an error; reopening mic='{}'", job.microphone);
        // After a running stream fails, the backoff starts over and the next open failure is
        // logged again.
        delay = job.reopen_first;
        reported = false;
      }
      // The first open happens at once. Later tries wait out the delay unless reopen_now() or a
      // stop cuts the wait short.
      if (opened_once && control.wait_before_try(delay)) break;
      const std::uint64_t number = control.begin_try();
      auto opened = open_stream(job, number);
      if (!opened) {
        // A first open that fails is the opener's to report; the thread ends.
        if (opened_once && !reported)
          log_warn("Audio stream not reopened yet (will retry): {}", opened.error());
        control.try_ended(std::move(opened).take_error());
        // With no stream ever opened, the thread ends. first_try() then returns this try's error.
        if (!opened_once) break;
        reported = true;
        // The delay doubles up to reopen_max. A first delay of 250 ms gives waits of 250, 500 and
        // 1000 ms, and so on.
        delay = std::min(delay * 2, job.reopen_max);
        continue;
      }
      stream = std::move(opened->stream);
      control.set_stream(stream.get(), number);
      if (opened_once) {
        log_info("Audio stream reopened ({} Hz, {} ch, mic='{}')", opened->config.sample_rate,
                 opened->config.channels, job.microphone);
      }
      // The stream is registered before the try is reported, so a waiter woken by try_ended() can
      // already take its place.
      control.try_ended(opened->config);
      opened_once = true;
    }
  } catch (...) {
    // Any exception ends the loop, and the thread still releases the stream and signals its end
    // below.
    log_error("Audio capture thread failed: {}", exception_text(std::current_exception()));
  }
  control.set_stream(nullptr);
  stream.reset();
  if (opened_once) log_info("Audio recording stopped");
  // Called last, after the stream is gone. It wakes await_try() and wait_until_ended(), and from
  // then on no stream's data is accepted.
  control.end();
}

}  // namespace velmora::detail
