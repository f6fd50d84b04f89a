#include "shell/app_icon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace velmora {
namespace {

// The icon folder is looked for beside the program's folder, and only a
// folder that holds velmora's icon counts.
TEST(AppIconThemeDir, IsTheShareFolderBesideTheProgramsWhenItHoldsTheIcon) {
  char pattern[] = "/tmp/velmora-icon-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path prefix = pattern;
  const auto program = prefix / "bin" / "velmora";
  std::filesystem::create_directories(program.parent_path());

  EXPECT_EQ(app_icon_theme_dir(program), std::nullopt) << "no icon folder";
  const auto apps = prefix / "share" / "icons" / "hicolor" / "48x48" / "apps";
  std::filesystem::create_directories(apps);
  EXPECT_EQ(app_icon_theme_dir(program), std::nullopt) << "a folder without velmora's icon";
  std::ofstream(apps / "com.velmora.app.png") << "png";
  EXPECT_EQ(app_icon_theme_dir(program), prefix / "share" / "icons");

  std::filesystem::remove_all(prefix);
}

}  // namespace
}  // namespace velmora
