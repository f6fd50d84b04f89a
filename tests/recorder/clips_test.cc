#include "recorder/clips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

namespace velmora {
namespace {

class ClipsTest : public ::testing::Test {
 protected:
  ClipsTest() {
    dir = std::filesystem::temp_directory_path() /
          ("velmora-clips-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  }
  ~ClipsTest() override {
    std::error_code ignored;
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
  EXPECT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // 0.5 * 32767 truncated: 16383 = 0x3fff, little-endian.
  EXPECT_EQ(bytes.substr(44, 2), std::string("\xff\x3f", 2));
}

TEST_F(ClipsTest, ReplacesAFileOfTheSameName) {
  ASSERT_TRUE(persist_audio_clip(std::vector<float>(100, 0.1f), dir, 5));
  auto path = persist_audio_clip(std::vector<float>(10, 0.1f), dir, 5);
  ASSERT_TRUE(path);
  EXPECT_EQ(read(*path).size(), 44u + 20);
}

TEST_F(ClipsTest, ClockBefore1970GivesZero) {
  auto path = persist_audio_clip({}, dir, -5);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "0.wav");
}

TEST_F(ClipsTest, FileSystemErrorsAreReported) {
  // A file where the folder should be.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "audio") << "x";
  auto blocked = persist_audio_clip(std::vector<float>{0.0f}, dir, 1);
  EXPECT_FALSE(blocked);

  // A folder where the clip should be.
  std::filesystem::remove(dir / "audio");
  std::filesystem::create_directories(dir / "audio" / "7.wav");
  auto occupied = persist_audio_clip(std::vector<float>{0.0f}, dir, 7);
  EXPECT_FALSE(occupied);
}

}  // namespace
}  // namespace velmora
