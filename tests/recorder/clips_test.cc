/*
 * Tests persist_audio_clip, which writes float samples as a 16-bit WAV file in an "audio"
 * subfolder of the given folder and names the file by a millisecond timestamp. Each test gets its
 * own temporary folder, made unique by process id and a random number, and the fixture removes it
 * afterwards. The tests check the file's name and bytes, that an existing clip is replaced, the
 * folder and file permissions, and that each failure returns an error text and leaves no clip.
 */
#include "recorder/clips.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace velmora {
namespace {

class ClipsTest : public ::testing::Test {
 protected:
  ClipsTest() {
    // The process id and a random number keep parallel test processes and successive fixtures from
    // sharing a folder.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-clips-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  }
  ~ClipsTest() override {
    std::error_code ignored;
    // The error_code overload keeps a missing or half-removed folder from throwing inside a
    // destructor.
    std::filesystem::remove_all(dir, ignored);
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path dir;
};

TEST_F(ClipsTest, WritesAWavNamedByMillisecondsCreatingTheFolders) {
  const std::vector<float> samples(16000, 0.5f);
  auto path = persist_audio_clip(samples, dir / "nested", 1760000000123);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "nested" / "audio" / "1760000000123.wav");
  const std::string bytes = read(*path);
  // A 44-byte header plus 16000 samples of two bytes each gives 44 + 32000 = 32044.
  EXPECT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // 0.5 * 32767 truncated: 16383 = 0x3fff, little-endian.
  EXPECT_EQ(bytes.substr(44, 2), std::string("\xff\x3f", 2));
}

TEST_F(ClipsTest, ReplacesAFileOfTheSameName) {
  ASSERT_TRUE(persist_audio_clip(std::vector<float>(100, 0.1f), dir, 5));
  auto path = persist_audio_clip(std::vector<float>(10, 0.1f), dir, 5);
  ASSERT_TRUE(path);
  // The second write of 10 samples leaves 44 + 20 bytes, so the 100-sample file was replaced, not
  // appended to.
  EXPECT_EQ(read(*path).size(), 44u + 20);
}

TEST_F(ClipsTest, ClockBefore1970GivesZero) {
  // A timestamp of -5 ms is clamped to 0, and an empty sample list still yields a clip.
  auto path = persist_audio_clip({}, dir, -5);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "0.wav");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the permission bits and drops the file-type bits, so a directory compares equal to 0700.
  return info.st_mode & 07777;
}

TEST_F(ClipsTest, FolderAndClipArePrivateUnderTheCommonUmask) {
  // Under umask 022 a plain create would give 0755 folders and a 0644 file, so the expectations
  // below require stricter modes. The umask is restored right after the call so later tests see
  // the usual one.
  const mode_t previous = ::umask(022);
  auto path = persist_audio_clip(std::vector<float>(160, 0.25f), dir / "com.velmora.app", 9);
  ::umask(previous);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(mode_of(dir / "com.velmora.app"), 0700u);
  EXPECT_EQ(mode_of(dir / "com.velmora.app" / "audio"), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
}

TEST_F(ClipsTest, FailuresAreReportedAndLeaveNoClipBehind) {
  const struct {
    const char* name;
    std::function<void()> break_it;
    std::string error;
  } cases[] = {
      {"a file where the folder belongs", [&] { std::ofstream(dir / "audio") << "x"; },
       "Not a directory (os error 20)"},
      {"a folder where the clip belongs",
       [&] { std::filesystem::create_directories(dir / "audio" / "7.wav"); }, "Is a directory (os error 21)"},
      {"the disk fills half-way",
       [] {
         // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending
         // the test process. The 32044-byte clip goes past the 1000-byte soft limit.
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit small{1000, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case starts from an empty folder, so one case's damage does not reach the next.
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    c.break_it();
    auto clip = persist_audio_clip(std::vector<float>(16000, 0.5f), dir, 7);
    // The limit is lifted before the assertions, because a failing ASSERT returns early and would
    // leave the limit in place for later tests.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &unlimited);
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), c.error);
    // This also covers the third case, where a part of the clip was written before the write
    // failed.
    EXPECT_FALSE(std::filesystem::is_regular_file(dir / "audio" / "7.wav"));
  }
}

}  // namespace
}  // namespace velmora
