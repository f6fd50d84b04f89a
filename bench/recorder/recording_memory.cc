// What a long recording costs: a microphone at 48 kHz stereo is recorded for
// each length of input asked for (default 1, 5 and 60 minutes), in 10 ms
// buffers as the sound server hands them over, each length in a fresh
// process. For each:
//   - the growth of the process's resident memory while recording, and per
//     minute of what the recording keeps (it keeps at most 600 s);
//   - the audio callback's processor time per second of audio it keeps;
//   - the processor time the stop and the 16 kHz audio for transcription
//     take (processor time of the thread, so other work on a busy machine
//     does not count);
//   - the 16 kHz audio against converting the same input whole
//     (resample_to_16k of all of it at once): equal sample for sample, or the
//     largest difference and how many samples differ.
//   recording_memory [MINUTES...]
// Only the capture's interface that every version of it has is used, so the
// same measurement builds against an older capture too.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "audio/capture.h"
#include "audio/resample.h"
#include "base/log.h"

namespace velmora {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kBufferSamples = kRate * kChannels / 100;  // 10 ms

// Sample n of the input: a voice-like tone that speaks two seconds and
// pauses one, with a little noise, different on the two channels.
float input_sample(std::uint64_t n) {
  const std::uint64_t frame = n / kChannels;
  const double t = static_cast<double>(frame) / kRate;
  const bool voiced = (frame / kRate) % 3 != 2;
  std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  const double noise = static_cast<double>(h % 2001) / 1000.0 - 1.0;
  const double voice = voiced ? 0.25 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(t)) * t) *
                                    (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t))
                              : 0.0;
  return static_cast<float>(voice + 0.01 * noise + (n % kChannels ? 0.001 : 0.0));
}

void fill(std::vector<float>& buffer, std::uint64_t first) {
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = input_sample(first + i);
}

// To a capture that is told where each buffer lies in the stream, or to one
// that is not.
template <typename OnData>
void deliver(OnData& on_data, std::span<const float> buffer, std::uint64_t first_sample) {
  if constexpr (std::is_invocable_v<OnData&, std::span<const float>, std::uint64_t>) {
    on_data(buffer, first_sample);
  } else {
    on_data(buffer);
  }
}

// One microphone whose stream is fed from the measuring thread, as if the
// sound server's thread delivered the buffers.
class FedBackend final : public CaptureBackend {
 public:
  Result<DeviceList> list_devices() override {
    const InputDevice mic{"mic", "Desk Mic"};
    return DeviceList{{mic}, mic};
  }
  Result<StreamConfig> default_config(const InputDevice&) override { return StreamConfig{kRate, kChannels}; }
  Result<std::unique_ptr<InputStream>> open(const InputDevice&, const StreamConfig&,
                                            StreamCallbacks callbacks) override {
    std::lock_guard guard(m_lock);
    m_callbacks = std::move(callbacks);
    return std::unique_ptr<InputStream>(std::make_unique<Stream>());
  }

  void feed(std::span<const float> buffer) {
    std::lock_guard guard(m_lock);
    deliver(m_callbacks.on_data, buffer, m_delivered);
    m_delivered += buffer.size();
  }

 private:
  struct Stream final : InputStream {
    Result<void> start() override { return success(); }
  };
  std::mutex m_lock;
  StreamCallbacks m_callbacks;
  std::uint64_t m_delivered = 0;
};

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Processor time of the calling thread, in seconds.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int measure(int minutes) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  auto backend = std::make_shared<FedBackend>();
  AudioCapture capture(backend);
  if (!capture.start_capture("Desk Mic")) return 1;
  std::vector<float> buffer(kBufferSamples);
  const std::uint64_t total = std::uint64_t{kRate} * kChannels * 60 * static_cast<std::uint64_t>(minutes);

  const std::uint64_t cap = std::uint64_t{kRate} * kChannels * kCaptureCapSeconds;
  const double before = resident_mb();
  double callback_seconds = 0.0;
  for (std::uint64_t at = 0; at < total; at += kBufferSamples) {
    fill(buffer, at);
    const double started = thread_seconds();
    backend->feed(buffer);
    // Past the cap the callback keeps nothing.
    if (at < cap) callback_seconds += thread_seconds() - started;
  }
  const double grown = resident_mb() - before;

  const double stop_from = thread_seconds();
  auto recorded = capture.stop_capture();
  if (!recorded) return 1;
  auto kept = resample_to_16k(std::move(*recorded));
  const double stop_seconds = thread_seconds() - stop_from;
  if (!kept) return 1;

  // The same input converted whole, as far as the recording keeps it.
  CapturedAudio whole{std::vector<float>(static_cast<std::size_t>(std::min(total, cap))), kRate, kChannels,
                      false};
  fill(whole.samples, 0);
  auto reference = resample_to_16k(std::move(whole));
  if (!reference) return 1;
  std::size_t differ = 0;
  double largest = 0.0;
  for (std::size_t i = 0; i < std::min(kept->size(), reference->size()); ++i) {
    const double d = std::fabs(static_cast<double>((*kept)[i]) - (*reference)[i]);
    if ((*kept)[i] != (*reference)[i]) ++differ;
    largest = std::max(largest, d);
  }
  const double kept_seconds = static_cast<double>(std::min<std::uint64_t>(minutes * 60, kCaptureCapSeconds));
  const double kept_minutes = kept_seconds / 60;
  std::printf(
      "%3d min of input: resident memory +%7.1f MB while recording (%5.2f MB a minute kept); "
      "callback %6.1f us of processor a second of audio; stop to 16 kHz audio %7.1f ms of processor; "
      "%zu samples at 16 kHz, %s whole conversion (%zu samples)",
      minutes, grown, grown / kept_minutes, callback_seconds / kept_seconds * 1e6, stop_seconds * 1e3,
      kept->size(), kept->size() == reference->size() && differ == 0 ? "equal to the" : "NOT equal to the",
      reference->size());
  if (differ) std::printf(": %zu differ, by at most %g", differ, largest);
  std::printf("\n");
  return kept->size() == reference->size() && differ == 0 ? 0 : 2;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  std::vector<int> minutes;
  for (int i = 1; i < argc; ++i) minutes.push_back(std::max(1, std::atoi(argv[i])));
  if (minutes.empty()) minutes = {1, 5, 60};
  int status = 0;
  for (const int length : minutes) {
    std::fflush(stdout);
    // A fresh process each: memory freed by one length would be reused by the next.
    const pid_t child = fork();
    if (child == 0) {
      const int measured = velmora::measure(length);
      std::fflush(stdout);
      std::_Exit(measured);
    }
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}
