// The recording's samples: each buffer of the sound system's thread taken
// into the recording's converter (or into the pre-roll while none runs), and
// the recording handed on whole at its end.
#include <algorithm>
#include <utility>

#include "audio/capture_private.h"

namespace velmora::detail {
namespace {

bool same_format(const StreamConfig& a, const StreamConfig& b) {
  return a.sample_rate == b.sample_rate && a.channels == b.channels;
}

}  // namespace

std::uint64_t cap_of(const StreamConfig& format, std::uint64_t cap_seconds) {
  return std::uint64_t{format.channels} * format.sample_rate * cap_seconds;
}

bool take_in(CaptureShared& shared, std::uint64_t cap, std::span<const float> samples) REQUIRES(shared.lock) {
  const std::uint64_t room = shared.captured >= cap ? 0 : cap - shared.captured;
  if (samples.size() > room) {
    samples = samples.first(static_cast<std::size_t>(room));
    shared.overflowed.store(true, std::memory_order_release);
  }
  if (samples.empty() || !shared.converter) return false;
  shared.converter->push(samples, shared.converted);
  shared.captured += samples.size();
  if (shared.captured < cap) return false;
  shared.at_cap = true;
  return true;
}

bool append_buffer(CaptureShared& shared, std::uint64_t stream, const StreamConfig& format, std::uint64_t cap,
                   std::span<const float> buffer, std::uint64_t first_sample) {
  bool filled = false;
  {
    MutexLock guard(shared.lock);
    shared.reached = StreamPlace{stream, first_sample + buffer.size()};
    if (!shared.recording.load(std::memory_order_acquire)) {
      shared.pre_roll.keep(stream, format, first_sample, buffer);
      return false;
    }
    if (!same_format(shared.format, format)) return false;
    // Audio from after the stop's instant, which the stop waits for no more.
    if (shared.end && shared.end->stream == stream) {
      const std::uint64_t room = shared.end->sample > first_sample ? shared.end->sample - first_sample : 0;
      buffer = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, buffer.size())));
    }
    // Audio from before the recording's start, still on its way then.
    if (shared.start && shared.start->stream == stream && first_sample < shared.start->sample) {
      const std::uint64_t early = shared.start->sample - first_sample;
      buffer = buffer.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(early, buffer.size())));
    }
    filled = take_in(shared, cap, buffer);
  }
  shared.arrived.notify_all();
  return filled;
}

void tell_cap_reached(CaptureShared& shared) {
  CapReached listener;
  {
    MutexLock guard(shared.lock);
    if (shared.recording.load() && shared.at_cap) listener = std::exchange(shared.on_cap, nullptr);
  }
  if (listener) listener();
}

std::optional<Resampler16k> take_recording(CaptureShared& shared, RecordedAudio& audio)
    REQUIRES(shared.lock) {
  shared.recording.store(false);
  audio.samples_16k = std::move(shared.converted);
  audio.device_samples = std::exchange(shared.captured, 0);
  shared.at_cap = false;
  shared.on_cap = nullptr;
  shared.start.reset();
  shared.end.reset();
  // Late buffers left behind belong to no recording a reader has seen.
  ++shared.recording_number;
  return std::exchange(shared.converter, std::nullopt);
}

}  // namespace velmora::detail
