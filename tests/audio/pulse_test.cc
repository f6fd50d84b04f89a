// The capture on a real PulseAudio server, started by scripts/with-pulse: a
// null sink "vspk" whose monitor is remapped to the default source "vmic".
// What espeak-ng says into vspk must come back through vmic. Some of it also
// on PipeWire's pipewire-pulse (scripts/with-pipewire), whose vmic is looped
// back from vspk's monitor.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "audio/capture.h"
#include "audio/resample.h"
#include "base/log.h"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;

bool have_server() { return std::getenv("PULSE_SERVER") != nullptr; }

#define REQUIRE_SERVER() \
  if (!have_server()) GTEST_SKIP() << "no PulseAudio server: run this test through scripts/with-pulse"

// Runs a program (no shell) and returns its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_for_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

struct Pcm {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Reads a 16-bit PCM WAV file as espeak-ng writes it.
Pcm read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16; };
  Pcm pcm;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
    std::size_t size = u32(at + 4);
    if (id == "fmt ") {
      pcm.channels = u16(at + 10);
      pcm.rate = u32(at + 12);
    } else if (id == "data") {
      size = std::min(size, bytes.size() - at - 8);
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        pcm.samples.push_back(static_cast<std::int16_t>(u16(at + 8 + i)) / 32768.0f);
      }
    }
    at += 8 + size + (size & 1);
  }
  return pcm;
}

// RMS of consecutive 10 ms frames at 16 kHz.
std::vector<double> envelope(const std::vector<float>& samples) {
  constexpr std::size_t kFrame = 160;
  std::vector<double> env;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    double sum = 0;
    for (std::size_t i = at; i < at + kFrame; ++i) sum += double{samples[i]} * samples[i];
    env.push_back(std::sqrt(sum / kFrame));
  }
  return env;
}

// Waits, bounded, until the recording holds at least `seconds` of audio.
bool wait_for_recorded(AudioCapture& capture, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto wanted = static_cast<std::size_t>(seconds * capture.sample_rate()) * capture.channels();
  while (std::chrono::steady_clock::now() < deadline) {
    auto snapshot = capture.snapshot_samples();
    if (snapshot && snapshot->device_samples >= wanted) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

double recorded_seconds(AudioCapture& capture) {
  auto snapshot = capture.snapshot_samples();
  if (!snapshot) return 0.0;
  return static_cast<double>(snapshot->device_samples) / capture.channels() / capture.sample_rate();
}

class PulseServer : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureBackend> backend() {
    auto made = make_pulse_backend();
    EXPECT_TRUE(made);
    return *made;
  }
};

TEST_F(PulseServer, ListsTheRemappedSourceAsDefaultAndNoMonitors) {
  REQUIRE_SERVER();
  auto devices = list_input_devices(*backend());
  EXPECT_EQ(devices, (std::vector<MicrophoneInfo>{{"Virtual Microphone", true}}));
}

TEST_F(PulseServer, OpensDevicesAtTheirOwnRateAndRefusesUnknownNames) {
  REQUIRE_SERVER();
  for (const char* name : {"default", "Virtual Microphone"}) {
    AudioCapture capture(backend());
    ASSERT_TRUE(capture.open_input_stream(name)) << name;
    EXPECT_EQ(capture.sample_rate(), 48000u) << name;
    EXPECT_EQ(capture.channels(), 2u) << name;
  }
  AudioCapture capture(backend());
  auto missing = capture.start_capture("Monitor of Virtual Speaker");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Microphone 'Monitor of Virtual Speaker' not found");
}

// What the server says of a source's `field` ("State", "Latency", ...).
std::string source_says(const std::string& source, const std::string& field) {
  const std::string listing = run_for_output("pactl list sources 2>/dev/null");
  for (std::size_t at = listing.find("Source #"); at != std::string::npos;) {
    const std::size_t next = listing.find("Source #", at + 1);
    const std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const auto value = block.find("\t" + field + ": ");
    if (block.find("Name: " + source + "\n") != std::string::npos && value != std::string::npos) {
      const auto begin = value + field.size() + 3;
      return block.substr(begin, block.find('\n', begin) - begin);
    }
    at = next;
  }
  return "no source";
}

// The latency the server runs a source with, as its streams asked for it, in
// milliseconds: the size of the buffers our stream asked for.
double configured_ms(const std::string& source) {
  const std::string latency = source_says(source, "Latency");  // "0 usec, configured 500000 usec"
  const auto at = latency.find("configured ");
  return at == std::string::npos ? -1.0 : std::atof(latency.c_str() + at + 11) / 1000.0;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

// The server suspends a source nothing has used for 5 s (a desktop's does
// too; closing a real device, whose reopening can cost the first words of
// the next recording). The pre-warmed stream keeps the microphone running
// all the time, in large buffers between recordings and small ones during.
TEST_F(PulseServer, APreWarmedMicrophoneIsNeverSuspendedAndRunsInSmallBuffersOnlyWhileRecording) {
  REQUIRE_SERVER();
  AudioCapture capture(backend());
  ASSERT_TRUE(capture.open_input_stream("default"));
  // A source beside it that nothing records from: once the server has
  // suspended that one, it would have suspended ours.
  const int idle = std::atoi(
      run_for_output("pactl load-module module-remap-source master=vspk.monitor source_name=unused").c_str());
  ASSERT_GT(idle, 0);
  EXPECT_TRUE(eventually([] { return source_says("unused", "State") == "SUSPENDED"; }));
  EXPECT_EQ(source_says("vmic", "State"), "RUNNING");
  EXPECT_GE(configured_ms("vmic"), 200.0);

  ASSERT_TRUE(capture.start_capture("default"));
  EXPECT_TRUE(eventually([] { return configured_ms("vmic") <= 50.0; }));
  ASSERT_TRUE(wait_for_recorded(capture, 0.6));
  ASSERT_TRUE(capture.stop_capture());
  EXPECT_TRUE(eventually([] { return configured_ms("vmic") >= 200.0; }));
  EXPECT_EQ(source_says("vmic", "State"), "RUNNING");

  capture.teardown_input_stream();
  EXPECT_EQ(run({"pactl", "unload-module", std::to_string(idle)}), 0);
}

TEST_F(PulseServer, SpeechPlayedIntoTheSinkIsCapturedWhereItWasSaid) {
  REQUIRE_SERVER();
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-speech-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto speech = dir / "speech.wav";
  ASSERT_EQ(run({"espeak-ng", "-w", speech.string(), "testing one two three"}), 0);
  Pcm said = read_wav(speech);
  ASSERT_EQ(said.channels, 1u);
  ASSERT_GT(said.samples.size(), said.rate / 2);

  AudioCapture capture(backend());
  ASSERT_TRUE(capture.start_capture("default"));
  ASSERT_EQ(capture.sample_rate(), 48000u);
  ASSERT_EQ(capture.channels(), 2u);
  ASSERT_TRUE(wait_for_recorded(capture, 0.3));
  ASSERT_EQ(run({"paplay", "-d", "vspk", speech.string()}), 0);
  // Stop soon after the playback ended: small fragments mean the last words
  // are already delivered.
  ASSERT_TRUE(wait_for_recorded(capture, recorded_seconds(capture) + 0.1));
  auto captured = capture.stop_capture();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->device_rate, 48000u);
  EXPECT_EQ(captured->device_channels, 2u);
  std::filesystem::remove_all(dir);

  const std::size_t frames = captured->device_samples / 2;
  auto heard = resample_to_16k(std::move(*captured));
  ASSERT_TRUE(heard);
  EXPECT_NEAR(static_cast<double>(heard->size()), frames / 3.0, 2.0);
  auto reference = resample_to_16k(CapturedAudio{said.samples, said.rate, 1, false});
  ASSERT_TRUE(reference);

  const auto heard_env = envelope(*heard);
  const auto said_env = envelope(*reference);
  ASSERT_GT(heard_env.size(), said_env.size());

  // Where does the phrase sit in the recording? The best match of the two
  // energy envelopes.
  double best = -1.0;
  std::size_t lag = 0;
  for (std::size_t l = 0; l + said_env.size() <= heard_env.size(); ++l) {
    double dot = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < said_env.size(); ++i) {
      dot += said_env[i] * heard_env[l + i];
      a += said_env[i] * said_env[i];
      b += heard_env[l + i] * heard_env[l + i];
    }
    const double score = b > 0 ? dot / std::sqrt(a * b) : 0.0;
    if (score > best) best = score, lag = l;
  }
  EXPECT_GT(best, 0.95) << "the recording does not follow the phrase";
  EXPECT_GE(lag, 25u) << "speech before the playback started";  // 0.3 s of silence came first

  // Silence before the phrase, and the phrase at the level it was played.
  for (std::size_t i = 0; i + 5 < lag; ++i) EXPECT_LT(heard_env[i], 1e-3) << "frame " << i;
  double said_energy = 0, heard_energy = 0;
  for (std::size_t i = 0; i < said_env.size(); ++i) {
    said_energy += said_env[i] * said_env[i];
    heard_energy += heard_env[lag + i] * heard_env[lag + i];
  }
  const double level_db = 10.0 * std::log10(heard_energy / said_energy);
  EXPECT_NEAR(level_db, 0.0, 1.0);

  // The phrase's last spoken 200 ms made it into the recording.
  std::size_t last_voiced = said_env.size();
  while (last_voiced > 0 && said_env[last_voiced - 1] < 0.01) --last_voiced;
  ASSERT_GT(last_voiced, 20u);
  double tail_said = 0, tail_heard = 0;
  for (std::size_t i = last_voiced - 20; i < last_voiced; ++i) {
    tail_said += said_env[i] * said_env[i];
    tail_heard += heard_env[lag + i] * heard_env[lag + i];
  }
  EXPECT_GT(tail_heard, 0.5 * tail_said) << "the end of the phrase was lost";
}

// A recording holds what the device heard from the press to the stop, also
// when the server held back audio of the idle microphone's large buffers
// (pipewire-pulse hands a record stream its audio a whole buffer at a time):
// none of the audio from before the press is taken in. On PipeWire only:
// PulseAudio's null sink hands its monitor audio ahead of time in 2 s
// blocks, so there a press has no place in the stream this exact.
TEST_F(PulseServer, ARecordingSpansThePressToTheStop) {
  REQUIRE_SERVER();
  if (!std::getenv("WITH_PIPEWIRE_DIR")) GTEST_SKIP() << "on PipeWire only (scripts/with-pipewire)";
  using Clock = std::chrono::steady_clock;
  AudioCapture capture(backend());
  ASSERT_TRUE(capture.open_input_stream("default"));
  for (int dictation = 0; dictation < 3; ++dictation) {
    std::this_thread::sleep_for(1500ms);  // the user's pause: the idle microphone's buffers fill
    const auto pressing = Clock::now();
    ASSERT_TRUE(capture.start_capture("default"));
    const auto pressed = Clock::now();
    std::this_thread::sleep_for(500ms);  // the dictation's length
    const auto stopping = Clock::now();
    auto recorded = capture.stop_capture();
    const auto stopped = Clock::now();
    ASSERT_TRUE(recorded) << recorded.error();
    const double seconds =
        static_cast<double>(recorded->device_samples) / capture.channels() / capture.sample_rate();
    // A quantum of the server's either way.
    const double shortest = std::chrono::duration<double>(stopping - pressed).count() - 0.03;
    const double longest = std::chrono::duration<double>(stopped - pressing).count() + 0.03;
    EXPECT_GE(seconds, shortest) << "dictation " << dictation;
    EXPECT_LE(seconds, longest) << "dictation " << dictation;
  }
}

// The stream stays on the device it was opened for, also when that device
// goes away: the loss is reported, the dead stream is closed, a start while
// the device is missing says so, and the stream comes back with the device.
TEST_F(PulseServer, ALostDeviceIsClosedAndComesBackWithTheDevice) {
  REQUIRE_SERVER();
  std::mutex lock;
  std::vector<std::string> errors;
  ScopedLogCapture logs([&](LogStream stream, std::string_view line) {
    std::lock_guard guard(lock);
    if (stream == LogStream::Err) errors.emplace_back(line);
  });
  const char* load_spare =
      "pactl load-module module-remap-source master=vspk.monitor source_name=spare "
      "source_properties=device.description=Spare";
  const int index = std::atoi(run_for_output(load_spare).c_str());
  ASSERT_GT(index, 0);

  AudioCapture capture(backend(), AudioCapture::Options{.reopen_first = 20ms, .reopen_max = 100ms});
  ASSERT_TRUE(capture.start_capture("Spare"));
  ASSERT_TRUE(wait_for_recorded(capture, 0.5));
  ASSERT_EQ(run({"pactl", "unload-module", std::to_string(index)}), 0);

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool reported = false;
  while (!(reported && !capture.is_open()) && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard guard(lock);
      reported = std::any_of(errors.begin(), errors.end(), [](const std::string& l) {
        return l.rfind("[velmora] Audio stream error: ", 0) == 0;
      });
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(capture.is_open());

  // What came before is kept; a start without the device says it is gone.
  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_GE(audio->device_samples, 48000u);
  auto missing = capture.start_capture("Spare");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Microphone 'Spare' not found");

  const int again = std::atoi(run_for_output(load_spare).c_str());
  ASSERT_GT(again, 0);
  const auto back = std::chrono::steady_clock::now() + 5s;
  while (!capture.is_open() && std::chrono::steady_clock::now() < back) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(capture.is_open());
  ASSERT_TRUE(capture.start_capture("Spare"));
  EXPECT_TRUE(wait_for_recorded(capture, 0.5));  // the least a snapshot shows
  capture.teardown_input_stream();
  EXPECT_EQ(run({"pactl", "unload-module", std::to_string(again)}), 0);
}

}  // namespace
}  // namespace velmora
