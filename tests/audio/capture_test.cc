#include "audio/capture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include "audio/fake_capture_backend.h"
#include "audio/resample.h"
#include "base/log.h"
#include "support/log_lines.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using test::LogLines;

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// What converting the whole of `samples` at once gives.
std::vector<float> whole_16k(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  return *resample_to_16k(CapturedAudio{std::move(samples), rate, channels, false});
}

std::vector<float> taken(RecordedAudio& audio) { return audio.samples_16k.copy_from(0); }

// The threads of this process named as the capture names its own.
std::size_t capture_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "velmora-capture") ++count;
  }
  return count;
}

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    backend->set_devices({
        {"mic-a", "Desk Mic", {48000, 1}},
        {"mic-b", "Headset", {44100, 2}},
        // At 16 kHz mono a recording is kept as it came, sample for sample.
        {"mic-c", "Plain Mic", {16000, 1}},
    });
    backend->set_default("mic-a");
  }

  LogLines logs;
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  // As long as the real default: a busy machine may start the capture thread late.
  AudioCapture capture{backend, AudioCapture::Options{.ready_timeout = 5s}};
};

TEST_F(CaptureTest, NewCaptureIsClosedAt48kMono) {
  EXPECT_FALSE(capture.is_open());
  EXPECT_FALSE(capture.is_recording());
  EXPECT_FALSE(capture.device().has_value());
  EXPECT_EQ(capture.sample_rate(), 48000u);
  EXPECT_EQ(capture.channels(), 1u);
}

TEST_F(CaptureTest, OpenTakesTheDeviceConfigurationAndLogsIt) {
  ASSERT_TRUE(capture.open_input_stream("Headset"));
  EXPECT_TRUE(capture.is_open());
  EXPECT_EQ(capture.device(), "Headset");
  EXPECT_EQ(capture.sample_rate(), 44100u);
  EXPECT_EQ(capture.channels(), 2u);
  EXPECT_EQ(backend->last_opened_id(), "mic-b");
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Audio prewarmed (44100 Hz, 2 ch, mic='Headset')"));
  EXPECT_EQ(capture_threads(), 1u);

  capture.teardown_input_stream();
  EXPECT_FALSE(capture.is_open());
  EXPECT_EQ(backend->streams_running(), 0);
  // The configuration of the last stream stays.
  EXPECT_EQ(capture.sample_rate(), 44100u);
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Audio recording stopped"));
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Audio stream torn down"));
}

TEST_F(CaptureTest, FailedOpensLeaveTheCaptureClosed) {
  struct Case {
    const char* what;
    std::function<void(FakeCaptureBackend&)> arrange;
    std::string microphone;
    std::string error;
  };
  const Case cases[] = {
      {"no default device", [](auto& b) { b.set_default(std::nullopt); }, "default",
       "No default input device found"},
      {"unknown name", [](auto&) {}, "Studio Mic", "Microphone 'Studio Mic' not found"},
      {"name differs in case", [](auto&) {}, "desk mic", "Microphone 'desk mic' not found"},
      {"unreadable name is passed over",
       [](auto& b) {
         b.set_devices({{"x", std::nullopt, {48000, 1}}});
       },
       "", "Microphone '' not found"},
      {"device list fails", [](auto& b) { b.fail_listing("host went away"); }, "Desk Mic", "host went away"},
      {"device list fails for default", [](auto& b) { b.fail_listing("host went away"); }, "default",
       "host went away"},
      {"default configuration fails",
       [](auto& b) {
         b.set_devices({{"mic-a", "Desk Mic", {48000, 1}, "device busy"}});
       },
       "Desk Mic", "Failed to get default input config: device busy"},
      {"stream cannot be built", [](auto& b) { b.fail_open("format refused"); }, "Desk Mic",
       "format refused"},
      {"stream cannot start", [](auto& b) { b.fail_start("device in use"); }, "default", "device in use"},
      {"capture thread dies", [](auto& b) { b.throw_on_listing(true); }, "default",
       "Audio capture thread exited before signaling ready"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCaptureBackend>();
    fake->set_devices({{"mic-a", "Desk Mic", {48000, 1}}});
    fake->set_default("mic-a");
    c.arrange(*fake);
    AudioCapture subject(fake);

    auto opened = subject.open_input_stream(c.microphone);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
    EXPECT_FALSE(subject.is_open()) << c.what;
    EXPECT_EQ(fake->streams_running(), 0) << c.what;
    // start_capture hands the same text on.
    auto started = subject.start_capture(c.microphone);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    EXPECT_FALSE(subject.is_recording()) << c.what;
  }
}

TEST_F(CaptureTest, AHungStartTimesOutAndTheLateStreamClosesItself) {
  {
    AudioCapture subject(backend, AudioCapture::Options{200ms});
    backend->hold_starts();
    const auto before = std::chrono::steady_clock::now();
    auto opened = subject.open_input_stream("Desk Mic");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "The microphone did not become ready in time");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_FALSE(subject.is_open());
    EXPECT_EQ(capture_threads(), 1u);

    // The server wakes up: the stream starts and is stopped at once, not left
    // holding the microphone.
    backend->release_starts();
    EXPECT_TRUE(backend->wait_for_stopped(1));
    EXPECT_EQ(backend->streams_running(), 0);

    ASSERT_TRUE(subject.start_capture("Desk Mic"));
    EXPECT_EQ(backend->streams_running(), 1);
  }
  // Every capture thread, the one given up on too, was joined.
  EXPECT_EQ(capture_threads(), 0u);
}

TEST_F(CaptureTest, AppendsOnlyWhileRecording) {
  ASSERT_TRUE(capture.open_input_stream("Plain Mic"));
  backend->feed(ramp(5, 100));  // discarded: not recording
  ASSERT_TRUE(capture.start_capture("Plain Mic"));
  EXPECT_TRUE(capture.is_recording());
  backend->feed(ramp(3, 1));
  backend->feed(ramp(2, 4));

  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(taken(*audio), ramp(5, 1));
  EXPECT_EQ(audio->device_rate, 16000u);
  EXPECT_EQ(audio->device_channels, 1u);
  EXPECT_EQ(audio->device_samples, 5u);
  EXPECT_FALSE(audio->overflowed);
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Captured 5 raw samples"));
  EXPECT_FALSE(capture.is_recording());
  EXPECT_TRUE(capture.is_open());

  backend->feed(ramp(4));  // discarded again
  ASSERT_TRUE(capture.start_capture("Plain Mic"));
  backend->feed(ramp(1, 9));
  auto next = capture.stop_capture();
  ASSERT_TRUE(next);
  EXPECT_EQ(taken(*next), ramp(1, 9));
}

// A recording is kept as it comes in the form transcription takes: exactly
// what converting all of its audio at once gives, whatever buffers it came
// in (across the converter's chunks, with frames split between buffers). A
// snapshot on the way holds what converting the audio so far gives.
TEST_F(CaptureTest, ARecordingIsKeptAt16kExactlyAsAWholeConversionGivesIt) {
  const struct {
    std::uint32_t rate;
    std::uint16_t channels;
  } formats[] = {{48000, 1}, {48000, 2}, {44100, 2}, {16000, 1}, {16000, 2}, {22050, 3}};
  const std::size_t buffers[] = {24000, 1, 1, 1023, 1024, 0, 3000, 7, 33600, 2048, 5};
  for (const auto& f : formats) {
    backend->set_devices({{"mic-x", "Any Mic", StreamConfig{f.rate, f.channels}}});
    AudioCapture subject(backend);
    ASSERT_TRUE(subject.start_capture("Any Mic"));
    std::vector<float> fed;
    for (const std::size_t size : buffers) {
      std::vector<float> buffer(size);
      for (auto& x : buffer)
        x = 0.3f * std::sin(static_cast<float>(fed.size() + (&x - buffer.data())) * 0.013f);
      backend->feed(buffer);
      fed.insert(fed.end(), buffer.begin(), buffer.end());
      auto snapshot = subject.snapshot_samples();
      if (!snapshot) continue;  // under half a second so far
      std::vector<float> so_far = snapshot->converted.copy_from(0);
      so_far.insert(so_far.end(), snapshot->rest.begin(), snapshot->rest.end());
      ASSERT_EQ(so_far, whole_16k(fed, f.rate, f.channels))
          << f.rate << "/" << f.channels << " at " << fed.size();
      EXPECT_EQ(snapshot->device_samples, fed.size());
    }
    auto audio = subject.stop_capture();
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(taken(*audio), whole_16k(fed, f.rate, f.channels)) << f.rate << "/" << f.channels;
    EXPECT_EQ(audio->device_samples, fed.size());
    EXPECT_EQ(audio->device_rate, f.rate);
    EXPECT_EQ(audio->device_channels, f.channels);
  }
}

// An idle open stream runs on, so the device is never suspended; it delivers
// in small buffers from the start of a recording to its stop. A stream
// reopened after a failure takes the size the moment wants.
TEST_F(CaptureTest, TheStreamRunsAllTheTimeInSmallBuffersOnlyWhileRecording) {
  AudioCapture subject(backend,
                       AudioCapture::Options{.ready_timeout = 2s, .reopen_first = 5ms, .reopen_max = 20ms});
  ASSERT_TRUE(subject.open_input_stream("Desk Mic"));
  EXPECT_EQ(backend->streams_running(), 1);
  EXPECT_EQ(backend->streams_with_small_buffers(), 0);
  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(backend->streams_with_small_buffers(), 1);
  backend->feed(ramp(2));
  ASSERT_TRUE(subject.stop_capture());
  EXPECT_EQ(backend->streams_with_small_buffers(), 0);
  EXPECT_EQ(backend->streams_running(), 1);

  backend->report_error("Connection terminated");
  ASSERT_TRUE(backend->wait_for_stopped(1));
  ASSERT_TRUE(backend->wait_for_running(1));
  EXPECT_EQ(backend->streams_with_small_buffers(), 0);
  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(backend->streams_with_small_buffers(), 1);

  backend->report_error("Connection terminated");
  ASSERT_TRUE(backend->wait_for_stopped(2));
  EXPECT_TRUE(backend->wait_for_small_buffers(1));  // the recording goes on
}

// A recording begins with the device's audio of the instant it was started:
// what was still on its way then is not the recording's, and what the device
// delivered just before (ahead of time) is, as far back as a quarter second.
// A stream that cannot tell where that instant lies gives what comes next.
TEST_F(CaptureTest, ARecordingBeginsWithTheAudioOfItsStart) {
  const struct {
    const char* what;
    std::optional<std::int64_t> in_flight;
    std::vector<float> expected;
  } cases[] = {
      {"nothing on its way", 0, ramp(6, 100)},
      {"two samples were on their way", 2, ramp(4, 102)},
      {"more on its way than the next buffer holds", 8, {}},
      {"delivered three samples ahead", -3, ramp(9, 97)},
      // The last 4000 samples fed before the start: the quarter second kept.
      {"delivered far ahead", -50000, ramp(4006, -3900)},
      {"the stream cannot tell", std::nullopt, ramp(6, 100)},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCaptureBackend>();
    fake->set_devices({{"mic-c", "Plain Mic", {16000, 1}}});
    AudioCapture subject(fake);
    ASSERT_TRUE(subject.open_input_stream("Plain Mic"));
    fake->feed(ramp(9000, -8900));  // idle: the last of it is 0 .. 99
    fake->set_samples_in_flight(c.in_flight);
    ASSERT_TRUE(subject.start_capture("Plain Mic"));
    fake->feed(ramp(6, 100));
    if (c.in_flight) fake->set_samples_in_flight(0);  // the stop's own instant is all here
    auto audio = subject.stop_capture();
    if (c.expected.empty()) {
      ASSERT_FALSE(audio) << c.what;
      EXPECT_EQ(audio.error(), "No audio captured") << c.what;
      continue;
    }
    ASSERT_TRUE(audio) << c.what << ": " << audio.error();
    EXPECT_EQ(taken(*audio), c.expected) << c.what;
  }
}

// A stop ends the recording with the device's audio of its instant: what is
// still on its way then (as right after a press, while the stream hands over
// its large idle buffers) is waited for, and what comes after is not kept. A
// sound server that never delivers it costs the wait's bound, not the audio
// that did come.
TEST_F(CaptureTest, AStopWaitsForTheAudioOfItsInstant) {
  const struct {
    const char* what;
    // Fed one after the other once the stop has asked where its instant lies.
    std::vector<std::vector<float>> late;
    std::vector<float> expected;
  } cases[] = {
      {"it comes in one buffer with later audio", {ramp(10, 6)}, ramp(10)},
      {"it comes in two buffers", {ramp(2, 6), ramp(4, 8)}, ramp(10)},
      {"it never comes", {}, ramp(6)},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCaptureBackend>();
    fake->set_devices({{"mic-c", "Plain Mic", {16000, 1}}});
    AudioCapture subject(fake, AudioCapture::Options{.tail_timeout = c.late.empty() ? 50ms : 10s});
    ASSERT_TRUE(subject.open_input_stream("Plain Mic"));
    ASSERT_TRUE(subject.start_capture("Plain Mic"));
    fake->feed(ramp(6));
    fake->set_samples_in_flight(4);
    std::thread feeder([&] {
      if (c.late.empty() || !fake->wait_for_positions_asked(2)) return;
      for (const auto& buffer : c.late) fake->feed(buffer);
    });
    auto audio = subject.stop_capture();
    feeder.join();
    ASSERT_TRUE(audio) << c.what << ": " << audio.error();
    EXPECT_EQ(taken(*audio), c.expected) << c.what;
  }
}

TEST_F(CaptureTest, DroppingARecordingKeepsNothingAndWaitsForNothing) {
  backend->set_samples_in_flight(100000);
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(4));
  capture.drop_capture();
  EXPECT_FALSE(capture.is_recording());
  EXPECT_EQ(backend->streams_with_small_buffers(), 0);
  EXPECT_EQ(capture.stop_capture().error(), "Not currently recording");
  backend->set_samples_in_flight(0);
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(3, 50));
  auto next = capture.stop_capture();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->device_samples, 3u);
}

TEST_F(CaptureTest, CapKeepsTheFirst600SecondsAndFlagsTheRest) {
  // 16 kHz mono: the cap is 16000 × 600 samples, kept as they came.
  constexpr std::size_t kCap = 16000 * 600;
  ASSERT_TRUE(capture.start_capture("Plain Mic"));

  backend->feed(ramp(kCap - 10));
  backend->feed(ramp(10, kCap - 10));  // exactly to the cap: whole, no overflow
  auto snapshot = capture.snapshot_samples();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->device_samples, kCap);
  EXPECT_FALSE(snapshot->overflowed);

  backend->feed(ramp(1, -1));  // no room at all
  snapshot = capture.snapshot_samples();
  EXPECT_TRUE(snapshot->overflowed);
  EXPECT_EQ(snapshot->device_samples, kCap);

  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->samples_16k == ramp(kCap));
  EXPECT_TRUE(audio->overflowed);
  EXPECT_EQ(audio->reached_cap, 600u);
  EXPECT_TRUE(
      logs.has(LogStream::Err, "[velmora] WARNING: recording hit the 600s cap; later audio was dropped"));

  // The next recording starts clean.
  ASSERT_TRUE(capture.start_capture("Plain Mic"));
  backend->feed(ramp(4));
  audio = capture.stop_capture();
  EXPECT_FALSE(audio->overflowed);
  EXPECT_EQ(logs.count("[velmora] WARNING: recording hit the 600s cap; later audio was dropped"), 1);
}

// Whom a recording at the cap told, and on which thread.
class CapListener {
 public:
  CapReached listener() {
    return [this] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(m_mutex);
      m_threads.emplace_back(name);
      m_told.notify_all();
    };
  }
  bool wait_for_first() {
    std::unique_lock lock(m_mutex);
    return m_told.wait_for(lock, 5s, [&] { return !m_threads.empty(); });
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(m_mutex);
    return m_threads;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_told;
  std::vector<std::string> m_threads;
};

// The buffer that fills a recording to the cap tells it at once (the next
// one is not waited for), once, from the capture's own thread; the recording
// keeps exactly the cap's samples and says it reached it.
TEST_F(CaptureTest, ARecordingThatReachesTheCapTellsItOnceAtTheCap) {
  const struct {
    const char* microphone;
    std::uint64_t cap;  // 2 s of the device's interleaved samples
    std::vector<std::size_t> buffers;
    bool overflowed;
  } cases[] = {
      {"Plain Mic", 32000, {31990, 10}, false},          // exactly to the cap
      {"Headset", 176400, {100000, 80000, 5, 7}, true},  // across it, then past it
      {"Desk Mic", 96000, {96000}, false},               // in one buffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.microphone);
    AudioCapture subject(backend, AudioCapture::Options{.ready_timeout = 5s, .cap_seconds = 2});
    CapListener told;
    ASSERT_TRUE(subject.start_capture(c.microphone, told.listener()));
    std::vector<float> fed;
    for (const std::size_t size : c.buffers) {
      std::vector<float> buffer(size);
      for (std::size_t i = 0; i < size; ++i)
        buffer[i] = 0.3f * std::sin(static_cast<float>(fed.size() + i) * 0.013f);
      fed.insert(fed.end(), buffer.begin(), buffer.end());
      backend->feed(buffer);
    }
    ASSERT_TRUE(told.wait_for_first());
    auto audio = subject.stop_capture();
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->device_samples, c.cap);
    EXPECT_EQ(audio->reached_cap, 2u);
    EXPECT_EQ(audio->overflowed, c.overflowed);
    fed.resize(c.cap);
    EXPECT_EQ(taken(*audio), whole_16k(fed, subject.sample_rate(), subject.channels()));
    EXPECT_EQ(told.threads(), std::vector<std::string>{"velmora-capture"});

    // The next recording starts clean, and one that ends short of the cap
    // neither reached it nor tells.
    CapListener next;
    ASSERT_TRUE(subject.start_capture(c.microphone, next.listener()));
    backend->feed(ramp(c.cap - 1));
    audio = subject.stop_capture();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->reached_cap, std::nullopt);
    EXPECT_TRUE(next.threads().empty());
    EXPECT_EQ(told.threads().size(), 1u);
  }
}

TEST_F(CaptureTest, ABufferLongerThanTheRoomLeftIsCut) {
  constexpr std::size_t kCap = 16000 * 600;
  ASSERT_TRUE(capture.start_capture("Plain Mic"));
  backend->feed(ramp(kCap - 3));
  backend->feed(ramp(10, kCap - 3));
  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->samples_16k == ramp(kCap));
  EXPECT_EQ(audio->device_samples, kCap);
  EXPECT_TRUE(audio->overflowed);
}

TEST_F(CaptureTest, SnapshotNeedsHalfASecond) {
  struct Case {
    const char* microphone;
    std::size_t too_few;
  };
  const Case cases[] = {{"Desk Mic", 23999}, {"Headset", 44099}};  // 48 kHz mono, 44.1 kHz stereo
  for (const auto& c : cases) {
    ASSERT_TRUE(capture.start_capture(c.microphone));
    EXPECT_FALSE(capture.snapshot_samples()) << c.microphone;
    backend->feed(std::vector<float>(c.too_few, 0.25f));
    EXPECT_FALSE(capture.snapshot_samples()) << c.microphone;
    backend->feed(std::vector<float>(1, 0.5f));
    auto snapshot = capture.snapshot_samples();
    ASSERT_TRUE(snapshot) << c.microphone;
    EXPECT_EQ(snapshot->device_samples, c.too_few + 1);
    EXPECT_EQ(snapshot->device_rate, capture.sample_rate());
    EXPECT_EQ(snapshot->device_channels, capture.channels());
    // A snapshot takes nothing away: the stop holds what it showed.
    std::vector<float> shown = snapshot->converted.copy_from(0);
    shown.insert(shown.end(), snapshot->rest.begin(), snapshot->rest.end());
    auto audio = capture.stop_capture();
    ASSERT_TRUE(audio);
    EXPECT_EQ(taken(*audio), shown);
  }
}

// The watcher reads the recording where it lies: a snapshot stays as it was
// taken while the recording grows and after it has ended, and each recording
// has a number of its own.
TEST_F(CaptureTest, SnapshotsShareTheRecordingAndTellRecordingsApart) {
  constexpr std::size_t kBlock = SampleChunks::kChunkSamples;
  const auto whole = [](const RecordingSnapshot& snapshot) {
    std::vector<float> all = snapshot.converted.copy_from(0);
    all.insert(all.end(), snapshot.rest.begin(), snapshot.rest.end());
    return all;
  };
  ASSERT_TRUE(capture.start_capture("Plain Mic"));
  backend->feed(ramp(3 * kBlock + 5));
  auto first = capture.snapshot_samples();
  ASSERT_TRUE(first);
  EXPECT_EQ(whole(*first), ramp(3 * kBlock + 5));
  const SampleView first_converted = first->converted;
  EXPECT_EQ(first_converted.size(), 3 * kBlock);  // whole chunks of 1024; the 5 after them are the rest

  backend->feed(ramp(kBlock, 3 * kBlock + 5));
  auto later = capture.snapshot_samples();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->recording, first->recording);
  EXPECT_EQ(whole(*later), ramp(4 * kBlock + 5));
  EXPECT_TRUE(first->converted == ramp(3 * kBlock));

  ASSERT_TRUE(capture.stop_capture());
  ASSERT_TRUE(capture.start_capture("Plain Mic"));
  backend->feed(ramp(9000, 7.0f));
  auto other = capture.snapshot_samples();
  ASSERT_TRUE(other);
  EXPECT_NE(other->recording, first->recording);
  EXPECT_EQ(whole(*other), ramp(9000, 7.0f));
  // What the watcher held of the last recording is as it was.
  EXPECT_TRUE(later->converted == ramp(4 * kBlock));
}

TEST_F(CaptureTest, StartReusesTheStreamForTheSameNameAndReopensForAnother) {
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(2));
  ASSERT_TRUE(capture.stop_capture());
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  EXPECT_EQ(capture.stop_capture().error(), "No audio captured");
  EXPECT_EQ(backend->streams_opened(), 1);
  EXPECT_FALSE(logs.has(LogStream::Out, "[velmora] Audio stream torn down"));

  ASSERT_TRUE(capture.start_capture("Headset"));
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Audio stream torn down"));
  EXPECT_EQ(backend->streams_opened(), 2);
  EXPECT_EQ(backend->streams_running(), 1);
  EXPECT_EQ(backend->last_opened_id(), "mic-b");
  EXPECT_EQ(capture.sample_rate(), 44100u);
  EXPECT_TRUE(capture.is_recording());
  backend->feed(ramp(4));
  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->device_channels, 2u);
  EXPECT_EQ(audio->device_samples, 4u);
}

TEST_F(CaptureTest, DefaultIsResolvedWhenTheStreamOpens) {
  ASSERT_TRUE(capture.start_capture("default"));
  EXPECT_EQ(capture.device(), "default");
  EXPECT_EQ(backend->last_opened_id(), "mic-a");
  ASSERT_THAT(capture.stop_capture(), test::FailsWith("No audio captured"));  // nothing fed

  backend->set_default("mic-b");
  ASSERT_TRUE(capture.start_capture("default"));
  EXPECT_EQ(backend->streams_opened(), 1);
  EXPECT_EQ(capture.sample_rate(), 48000u);
}

TEST_F(CaptureTest, RewarmWhileRecordingIsRefusedAndTheRecordingGoesOn) {
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(3));

  for (const char* other : {"Headset", "default", "Studio Mic"}) {
    auto rewarm = capture.open_input_stream(other);
    ASSERT_FALSE(rewarm) << other;
    EXPECT_EQ(rewarm.error(), "Cannot rewarm while a recording session is active");
  }
  EXPECT_TRUE(capture.open_input_stream("Desk Mic"));  // the open stream already
  EXPECT_EQ(backend->streams_opened(), 1);

  auto again = capture.start_capture("Headset");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Cannot rewarm while a recording session is active");
  auto twice = capture.start_capture("Desk Mic");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Already recording");

  backend->feed(ramp(2, 3));
  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(taken(*audio), whole_16k(ramp(5), 48000, 1));
}

TEST_F(CaptureTest, StopBeforeTheFirstBufferKeepsTheStreamOpen) {
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  auto audio = capture.stop_capture();
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error(), "No audio captured");
  EXPECT_TRUE(capture.is_open());
  EXPECT_FALSE(capture.is_recording());
  EXPECT_EQ(backend->streams_running(), 1);

  auto again = capture.stop_capture();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Not currently recording");
}

TEST_F(CaptureTest, TeardownEndsARecordingAndIsHarmlessWhenClosed) {
  capture.teardown_input_stream();
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Audio stream torn down"));
  EXPECT_FALSE(logs.has(LogStream::Out, "[velmora] Audio recording stopped"));

  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(3));
  capture.teardown_input_stream();
  EXPECT_FALSE(capture.is_recording());
  EXPECT_FALSE(capture.is_open());
  EXPECT_EQ(backend->streams_running(), 0);
  EXPECT_EQ(capture.stop_capture().error(), "Not currently recording");
}

// A stream whose error callback fires (its server went away) is closed at
// once; what was recorded before stays, and the next start opens a fresh one.
TEST_F(CaptureTest, AFailedStreamIsClosedAndTheNextStartOpensAFreshOne) {
  AudioCapture subject(backend, AudioCapture::Options{.ready_timeout = 2s, .reopen_first = 1h});
  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  backend->feed(ramp(3));
  backend->report_error("Connection terminated");
  EXPECT_TRUE(logs.has(LogStream::Err, "[velmora] Audio stream error: Connection terminated"));
  ASSERT_TRUE(backend->wait_for_stopped(1));
  EXPECT_EQ(backend->streams_running(), 0);
  EXPECT_FALSE(subject.is_open());
  EXPECT_EQ(subject.device(), "Desk Mic");
  EXPECT_TRUE(subject.is_recording());
  backend->feed(ramp(2, 50));  // nothing runs to deliver it

  auto audio = subject.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(taken(*audio), whole_16k(ramp(3), 48000, 1));

  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(backend->streams_opened(), 2);
  EXPECT_TRUE(subject.is_open());
  EXPECT_EQ(backend->feed(ramp(4, 7)), 1);
  audio = subject.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(taken(*audio), whole_16k(ramp(4, 7), 48000, 1));
}

// With the microphone pre-warmed and no start to come, the stream comes back
// by itself once the server is back; a start while it is away says why.
TEST_F(CaptureTest, AFailedStreamComesBackOnceTheServerIsBack) {
  AudioCapture subject(backend,
                       AudioCapture::Options{.ready_timeout = 2s, .reopen_first = 5ms, .reopen_max = 20ms});
  ASSERT_TRUE(subject.open_input_stream("default"));
  backend->fail_listing("Connection refused");
  backend->report_error("Connection terminated");
  ASSERT_TRUE(backend->wait_for_stopped(1));

  auto started = subject.start_capture("default");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Connection refused");
  EXPECT_FALSE(subject.is_recording());
  std::this_thread::sleep_for(50ms);  // several tries, one line
  EXPECT_EQ(logs.count("[velmora] Audio stream not reopened yet (will retry): Connection refused"), 1);

  backend->fail_listing(std::nullopt);
  ASSERT_TRUE(backend->wait_for_running(1));
  ASSERT_TRUE(subject.start_capture("default"));
  EXPECT_EQ(backend->streams_opened(), 2);
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Audio stream reopened (48000 Hz, 1 ch, mic='default')"));
  backend->feed(ramp(2));
  auto audio = subject.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->device_samples, 2u);

  // Torn down while waiting to try again: nothing is opened after.
  backend->fail_listing("Connection refused");
  backend->report_error("Connection terminated");
  ASSERT_TRUE(backend->wait_for_stopped(2));
  subject.teardown_input_stream();
  backend->fail_listing(std::nullopt);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend->streams_opened(), 2);
  EXPECT_EQ(backend->streams_running(), 0);
}

// The server comes back with the device at another rate during a recording:
// the recording does not mix the two, and the next one takes the new rate.
TEST_F(CaptureTest, AStreamReopenedInAnotherFormatDoesNotFeedTheRecordingInProgress) {
  AudioCapture subject(backend, AudioCapture::Options{.ready_timeout = 2s, .reopen_first = 5ms});
  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  backend->feed(ramp(3));
  backend->set_devices({{"mic-a", "Desk Mic", {44100, 2}}});
  backend->report_error("Connection terminated");
  ASSERT_TRUE(backend->wait_for_stopped(1));
  ASSERT_TRUE(backend->wait_for_running(1));
  backend->feed(ramp(4, 100));
  auto audio = subject.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(taken(*audio), whole_16k(ramp(3), 48000, 1));
  EXPECT_EQ(audio->device_rate, 48000u);
  EXPECT_EQ(audio->device_channels, 1u);

  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(subject.sample_rate(), 44100u);
  backend->feed(ramp(4, 100));
  audio = subject.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(taken(*audio), whole_16k(ramp(4, 100), 44100, 2));
  EXPECT_EQ(audio->device_channels, 2u);
}

// Buffers arrive on another thread while recordings start and stop: each
// recording holds whole buffers, in order, with nothing from outside it.
TEST_F(CaptureTest, BuffersFromTheAudioThreadStayWholeAndInOrder) {
  constexpr std::size_t kBuffer = 64;
  ASSERT_TRUE(capture.open_input_stream("Plain Mic"));
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    float next = 0.0f;
    while (!done.load()) {
      backend->feed(ramp(kBuffer, next));
      next += kBuffer;
      if (next > 1e6f) next = 0.0f;
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(capture.start_capture("Plain Mic"));
    std::this_thread::sleep_for(1ms);
    auto audio = capture.stop_capture();
    if (!audio) continue;  // no buffer in time
    const auto s = taken(*audio);
    ASSERT_EQ(s.size() % kBuffer, 0u);
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (i % kBuffer != 0) {
        ASSERT_EQ(s[i], s[i - 1] + 1.0f) << "round " << round << " at " << i;
      }
    }
  }
  done = true;
  feeder.join();
}

TEST(ListInputDevices, ReportsNamesAndTheDefaultFlag) {
  struct Case {
    const char* what;
    std::vector<FakeCaptureBackend::Device> devices;
    std::optional<std::string> default_id;
    std::vector<MicrophoneInfo> expected;
    bool logs_no_default;
  };
  const Case cases[] = {
      {"default flagged",
       {{"a", "Desk Mic"}, {"b", "Headset"}},
       "b",
       {{"Desk Mic", false}, {"Headset", true}},
       false},
      {"unreadable names left out",
       {{"a", std::nullopt}, {"b", "Headset"}, {"c", std::nullopt}},
       "b",
       {{"Headset", true}},
       false},
      {"no default device",
       {{"a", "Desk Mic"}, {"b", "Headset"}},
       std::nullopt,
       {{"Desk Mic", false}, {"Headset", false}},
       true},
      {"default whose name cannot be read",
       {{"a", std::nullopt}, {"b", "Headset"}},
       "a",
       {{"Headset", false}},
       true},
      {"no devices", {}, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    LogLines logs;
    FakeCaptureBackend backend;
    backend.set_devices(c.devices);
    backend.set_default(c.default_id);
    EXPECT_EQ(list_input_devices(backend), c.expected) << c.what;
    EXPECT_EQ(logs.has(LogStream::Err, "[velmora] No default input device reported by host"),
              c.logs_no_default)
        << c.what;
  }
}

TEST(ListInputDevices, UnreachableSoundSystemGivesAnEmptyList) {
  FakeCaptureBackend backend;
  backend.set_devices({{"a", "Desk Mic"}});
  backend.fail_listing("host went away");
  EXPECT_TRUE(list_input_devices(backend).empty());
}

TEST(MicrophoneInfo, JsonKeepsItsKeyOrder) {
  OrderedJson json = MicrophoneInfo{"Desk \"Mic\"", true};
  EXPECT_EQ(json_dump(json), R"({"name":"Desk \"Mic\"","is_default":true})");
}

}  // namespace
}  // namespace velmora
