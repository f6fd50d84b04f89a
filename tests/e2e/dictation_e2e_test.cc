// The whole program under a private X server and sound server: a click on the
// overlay's microphone starts a dictation through the real page bridge, speech
// goes into the virtual microphone, a second click stops it, the fake relay
// receives a 16 kHz mono WAV and answers, and the text lands in the focused
// entry of another program and in the history.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "input/fixture_process.h"
#include "support/fake_http_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpService;
using test::FixtureProcess;
using test::ScriptedReply;

std::string env_or_die(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Waits until `process` prints a line containing `needle`; returns that line.
std::optional<std::string> wait_for_line(FixtureProcess& process, std::string_view needle,
                                         std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until) {
    auto line = process.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
  return std::nullopt;
}

TEST(Dictation, OverlayClickToPastedTextAndHistory) {
  const std::string velmora = env_or_die("VELMORA_BINARY");
  const std::string fixture_binary = env_or_die("VELMORA_ENTRY_FIXTURE");
  ASSERT_FALSE(velmora.empty());
  ASSERT_FALSE(fixture_binary.empty());

  auto relay = FakeHttpService::start();
  ASSERT_TRUE(relay) << relay.error();
  (*relay)->on("/transcribe", ScriptedReply{.body = R"({"transcript":"hello from the relay"})"});

  const auto home = std::filesystem::temp_directory_path() / ("velmora-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("VELMORA_RELAY_URL", (*relay)->url("/transcribe").c_str(), 1);

  FixtureProcess fixture({fixture_binary});
  ASSERT_TRUE(fixture.wait_for("ready", 20s));

  FixtureProcess app({velmora});
  ASSERT_TRUE(wait_for_line(app, "Global shortcuts registered successfully", 60s));
  ASSERT_TRUE(wait_for_line(app, "Whisper model pre-warmed", 30s));
  std::this_thread::sleep_for(2s);  // the overlay page loads

  // The fixture takes the focus back from the main window, then the overlay
  // button is clicked: it must not take the focus.
  const std::string activate =
      "xdotool search --sync --pid " + std::to_string(fixture.pid()) +
      " | tail -n 1 | xargs -I{} sh -c 'xdotool windowsize {} 400 200 windowmove {} 0 0 windowactivate --sync {}'";
  ASSERT_TRUE(shell(activate));
  std::this_thread::sleep_for(500ms);
  // A 1280x800 screen: the overlay is centred at the bottom, 96 px above the edge.
  ASSERT_TRUE(shell("xdotool mousemove 640 728 click 1"));
  std::this_thread::sleep_for(700ms);

  const auto speech = home / "speech.wav";
  ASSERT_TRUE(shell("espeak-ng -w " + speech.string() + " 'hello from velmora'"));
  ASSERT_TRUE(shell("paplay -d vspk " + speech.string()));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(shell("xdotool mousemove 640 728 click 1"));

  if (!(*relay)->wait_for_requests(1, 30s)) {
    std::string seen;
    while (auto line = app.next_line(1s)) seen += *line + "\n";
    FAIL() << "the relay heard nothing; the program said:\n" << seen;
  }
  const auto pasted = wait_for_line(fixture, "name=", 20s);
  ASSERT_TRUE(pasted);
  EXPECT_NE(pasted->find("ello from the relay"), std::string::npos) << *pasted;

  const auto request = (*relay)->requests().at(0);
  auto parts = test::parse_multipart(request);
  ASSERT_TRUE(parts) << parts.error();
  const test::MultipartPart* audio = nullptr;
  for (const auto& part : *parts)
    if (part.filename == "audio.wav") audio = &part;
  ASSERT_NE(audio, nullptr);
  ASSERT_GT(audio->body.size(), 44u);
  EXPECT_EQ(audio->body.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(audio->body, 24), 16000u);                       // sample rate
  EXPECT_EQ(static_cast<unsigned char>(audio->body[22]), 1);      // mono
  EXPECT_GT(le32(audio->body, 40), 16000u * 2 / 2);               // at least half a second of 16-bit audio

  // The dictation is in the history.
  std::this_thread::sleep_for(500ms);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home / "data/com.velmora.app/velmora.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT cleaned_text FROM transcriptions", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  const std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  EXPECT_NE(stored.find("ello from the relay"), std::string::npos) << stored;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmora
