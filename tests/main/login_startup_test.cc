/*
 * Tests the login-startup entry. autostart_exec_line quotes the executable path, and LoginStartup
 * writes or removes an entry file in a per-test temporary folder. The fixture removes that folder
 * before and after each test, so counting the files in it shows whether a temporary or stray file
 * was left behind.
 */
#include "main/login_startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/result_matchers.h"

namespace velmora {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Per the table, the path is wrapped in double quotes. Inside them, a double quote, $ or backtick
// gets two backslashes in front, a backslash becomes four, % becomes %%, and a newline is kept as
// is.
TEST(AutostartExec, QuotingTable) {
  const struct {
    std::string executable;
    std::string exec;
  } cases[] = {
      {"/usr/bin/velmora", R"("/usr/bin/velmora" --startup)"},
      {"/opt/my apps/velmora", R"("/opt/my apps/velmora" --startup)"},
      {"/opt/a\"b/velmora", R"("/opt/a\\"b/velmora" --startup)"},
      {"/opt/$HOME`x`/v", R"("/opt/\\$HOME\\`x\\`/v" --startup)"},
      {"/opt/back\\slash/v", R"("/opt/back\\\\slash/v" --startup)"},
      {"/opt/100%/v", R"("/opt/100%%/v" --startup)"},
      {"/opt/new\nline/v", R"("/opt/new\nline/v" --startup)"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_exec_line(c.executable), c.exec) << c.executable;
}

class LoginStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the process id keeps test processes that run at the same time from sharing one
    // folder.
    dir = std::filesystem::temp_directory_path() / ("velmora-autostart-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(LoginStartupTest, EnableWritesOneEntryDisableRemovesIt) {
  LoginStartup startup(dir, [] { return Result<std::string>("/opt/velmora app/velmora"); });
  ASSERT_TRUE(startup.set_login_startup(true));
  // Enabling twice must still succeed and leave a single entry.
  ASSERT_TRUE(startup.set_login_startup(true));
  const auto entry = read_file(startup.entry_path());
  EXPECT_NE(entry.find("Exec=\"/opt/velmora app/velmora\" --startup\n"), std::string::npos) << entry;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left

  ASSERT_TRUE(startup.set_login_startup(false));
  EXPECT_FALSE(std::filesystem::exists(startup.entry_path()));
  EXPECT_TRUE(startup.set_login_startup(false));  // already absent
}

TEST_F(LoginStartupTest, Failures) {
  LoginStartup no_path(dir, [] { return Result<std::string>(Error{"no such process"}); });
  EXPECT_EQ(no_path.set_login_startup(true).error(), "no such process");

  // A folder standing where the entry should be can be neither replaced nor removed.
  std::filesystem::create_directories(dir / "velmora.desktop" / "inside");
  LoginStartup startup(dir, [] { return Result<std::string>("/usr/bin/velmora"); });
  const auto enabled = startup.set_login_startup(true);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("Failed to update the login startup entry: ")) << enabled.error();
  EXPECT_THAT(startup.set_login_startup(false),
              test::FailsWith(::testing::StartsWith("Failed to update the login startup entry: ")));
  // Only the blocking folder remains, so neither failed call left a temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

}  // namespace
}  // namespace velmora
