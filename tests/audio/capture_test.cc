#include "audio/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include "audio/fake_capture_backend.h"
#include "base/log.h"
#include "support/log_lines.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using test::LogLines;

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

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
        // Tiny rates keep the 600 s cap small enough to fill in a test.
        {"mic-c", "Slow Mic", {10, 2}},
    });
    backend->set_default("mic-a");
  }

  LogLines logs;
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  AudioCapture capture{backend, AudioCapture::Options{200ms}};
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
  ASSERT_TRUE(capture.open_input_stream("Desk Mic"));
  backend->feed(ramp(5, 100));  // discarded: not recording
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  EXPECT_TRUE(capture.is_recording());
  backend->feed(ramp(3, 1));
  backend->feed(ramp(2, 4));

  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->samples, ramp(5, 1));
  EXPECT_EQ(audio->sample_rate, 48000u);
  EXPECT_EQ(audio->channels, 1u);
  EXPECT_FALSE(audio->overflowed);
  EXPECT_TRUE(logs.has(LogStream::Out, "[velmora] Captured 5 raw samples"));
  EXPECT_FALSE(capture.is_recording());
  EXPECT_TRUE(capture.is_open());

  backend->feed(ramp(4));  // discarded again
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(1, 9));
  EXPECT_EQ(capture.stop_capture()->samples, ramp(1, 9));
}

// An idle open stream is paused, so it costs nothing; it delivers from the
// start of a recording to its stop. A stream reopened after a failure is
// paused or not as the moment wants.
TEST_F(CaptureTest, TheStreamIsPausedWhileNoRecordingRuns) {
  AudioCapture subject(backend,
                       AudioCapture::Options{.ready_timeout = 2s, .reopen_first = 5ms, .reopen_max = 20ms});
  ASSERT_TRUE(subject.open_input_stream("Desk Mic"));
  EXPECT_EQ(backend->streams_paused(), 1);
  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(backend->streams_paused(), 0);
  backend->feed(ramp(2));
  ASSERT_TRUE(subject.stop_capture());
  EXPECT_EQ(backend->streams_paused(), 1);

  backend->report_error("Connection terminated");
  ASSERT_TRUE(backend->wait_for_stopped(1));
  ASSERT_TRUE(backend->wait_for_running(1));
  for (int i = 0; i < 200 && backend->streams_paused() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(backend->streams_paused(), 1);
  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(backend->streams_paused(), 0);
}

TEST_F(CaptureTest, CapKeepsTheFirst600SecondsAndFlagsTheRest) {
  // 10 Hz stereo: the cap is 2 × 10 × 600 = 12000 samples.
  constexpr std::size_t kCap = 12000;
  ASSERT_TRUE(capture.start_capture("Slow Mic"));

  backend->feed(ramp(kCap - 10));
  backend->feed(ramp(10, kCap - 10));  // exactly to the cap: whole, no overflow
  auto snapshot = capture.snapshot_samples();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->samples.size(), kCap);
  EXPECT_FALSE(snapshot->overflowed);

  backend->feed(ramp(1, -1));  // no room at all
  snapshot = capture.snapshot_samples();
  EXPECT_TRUE(snapshot->overflowed);
  EXPECT_EQ(snapshot->samples.size(), kCap);

  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples, ramp(kCap));
  EXPECT_TRUE(audio->overflowed);
  EXPECT_TRUE(
      logs.has(LogStream::Err, "[velmora] WARNING: recording hit the 600s cap; later audio was dropped"));

  // The next recording starts clean.
  ASSERT_TRUE(capture.start_capture("Slow Mic"));
  backend->feed(ramp(4));
  audio = capture.stop_capture();
  EXPECT_FALSE(audio->overflowed);
  EXPECT_EQ(logs.count("[velmora] WARNING: recording hit the 600s cap; later audio was dropped"), 1);
}

TEST_F(CaptureTest, ABufferLongerThanTheRoomLeftIsCut) {
  constexpr std::size_t kCap = 12000;
  ASSERT_TRUE(capture.start_capture("Slow Mic"));
  backend->feed(ramp(kCap - 3));
  backend->feed(ramp(10, kCap - 3));
  auto audio = capture.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples, ramp(kCap));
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
    EXPECT_EQ(snapshot->samples.size(), c.too_few + 1);
    EXPECT_EQ(snapshot->sample_rate, capture.sample_rate());
    EXPECT_EQ(snapshot->channels, capture.channels());
    // A snapshot takes nothing away.
    auto audio = capture.stop_capture();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->samples, snapshot->samples);
  }
}

TEST_F(CaptureTest, SnapshotSinceHandsOutOnlyWhatIsNew) {
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(23999));
  EXPECT_FALSE(capture.snapshot_samples_since({}));  // under half a second
  backend->feed(ramp(1, 23999));

  auto first = capture.snapshot_samples_since({});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, ramp(24000));
  EXPECT_EQ(first->start, 0u);
  EXPECT_EQ(first->end.samples, 24000u);
  EXPECT_EQ(first->sample_rate, 48000u);
  EXPECT_EQ(first->channels, 1u);

  backend->feed(ramp(5, 24000));
  auto next = capture.snapshot_samples_since(first->end);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->samples, ramp(5, 24000));
  EXPECT_EQ(next->start, 24000u);
  EXPECT_EQ(next->end, (CaptureCursor{first->end.recording, 24005}));
  auto nothing_new = capture.snapshot_samples_since(next->end);
  ASSERT_TRUE(nothing_new);
  EXPECT_TRUE(nothing_new->samples.empty());
  EXPECT_EQ(nothing_new->end, next->end);

  // A cursor of the last recording reads the new one from its start.
  ASSERT_TRUE(capture.stop_capture());
  ASSERT_TRUE(capture.start_capture("Desk Mic"));
  backend->feed(ramp(30000, 1));
  auto other = capture.snapshot_samples_since(next->end);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->start, 0u);
  EXPECT_EQ(other->samples, ramp(30000, 1));
  EXPECT_NE(other->end.recording, next->end.recording);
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
  EXPECT_EQ(audio->channels, 2u);
  EXPECT_EQ(audio->samples.size(), 4u);
}

TEST_F(CaptureTest, DefaultIsResolvedWhenTheStreamOpens) {
  ASSERT_TRUE(capture.start_capture("default"));
  EXPECT_EQ(capture.device(), "default");
  EXPECT_EQ(backend->last_opened_id(), "mic-a");
  ASSERT_FALSE(capture.stop_capture());  // nothing fed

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
  EXPECT_EQ(audio->samples, ramp(5));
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
  EXPECT_EQ(audio->samples, ramp(3));

  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(backend->streams_opened(), 2);
  EXPECT_TRUE(subject.is_open());
  EXPECT_EQ(backend->feed(ramp(4, 7)), 1);
  audio = subject.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples, ramp(4, 7));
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
  EXPECT_EQ(subject.stop_capture()->samples, ramp(2));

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
  EXPECT_EQ(audio->samples, ramp(3));
  EXPECT_EQ(audio->sample_rate, 48000u);
  EXPECT_EQ(audio->channels, 1u);

  ASSERT_TRUE(subject.start_capture("Desk Mic"));
  EXPECT_EQ(subject.sample_rate(), 44100u);
  backend->feed(ramp(4, 100));
  audio = subject.stop_capture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples, ramp(4, 100));
  EXPECT_EQ(audio->channels, 2u);
}

// Buffers arrive on another thread while recordings start and stop: each
// recording holds whole buffers, in order, with nothing from outside it.
TEST_F(CaptureTest, BuffersFromTheAudioThreadStayWholeAndInOrder) {
  constexpr std::size_t kBuffer = 64;
  ASSERT_TRUE(capture.open_input_stream("Desk Mic"));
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
    ASSERT_TRUE(capture.start_capture("Desk Mic"));
    std::this_thread::sleep_for(1ms);
    auto audio = capture.stop_capture();
    if (!audio) continue;  // no buffer in time
    const auto& s = audio->samples;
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
