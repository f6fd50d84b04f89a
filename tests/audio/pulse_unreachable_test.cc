// The PulseAudio backend when the server is missing or hangs. Each test points
// PULSE_SERVER at a socket of its own; CTest runs every test in its own process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/capture.h"
#include "base/log.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class PulseUnreachable : public ::testing::Test {
 protected:
  PulseUnreachable() {
    dir = std::filesystem::temp_directory_path() / ("velmora-pulse-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    socket_path = (dir / "sock").string();
    ::setenv("PULSE_SERVER", ("unix:" + socket_path).c_str(), 1);
  }
  ~PulseUnreachable() override {
    if (listener >= 0) ::close(listener);
    std::filesystem::remove_all(dir);
  }

  // A server that takes the connection and then never answers.
  void listen_and_never_answer() {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
  }

  std::filesystem::path dir;
  std::string socket_path;
  int listener = -1;
  ScopedLogCapture quiet{[](LogStream, std::string_view) {}};
};

TEST_F(PulseUnreachable, NoServerMeansNoDevicesAndAClearError) {
  auto backend = make_pulse_backend();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(list_input_devices(**backend).empty());

  AudioCapture capture(*backend);
  auto opened = capture.open_input_stream("default");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().rfind("Cannot connect to the sound server: ", 0), 0u) << opened.error();
  EXPECT_FALSE(capture.is_open());
}

TEST_F(PulseUnreachable, AHungServerCannotHoldTheCallerLong) {
  listen_and_never_answer();
  auto backend = make_pulse_backend(PulseOptions{600ms});
  ASSERT_TRUE(backend);

  auto devices = (*backend)->list_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), "The sound server did not answer in time");

  // The capture gives up first; its thread ends once the backend's own wait does.
  AudioCapture capture(*backend, AudioCapture::Options{100ms});
  const auto before = std::chrono::steady_clock::now();
  auto opened = capture.start_capture("default");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The microphone did not become ready in time");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 450ms);
  EXPECT_FALSE(capture.is_open());
  // Let the capture thread see its own wait run out before the test ends.
  std::this_thread::sleep_until(before + 900ms);
}

}  // namespace
}  // namespace velmora
