/*
 * Supplies velmora's icon in two forms: the embedded PNG bytes as a list of views, and the icon
 * theme folder two levels above the program file, returned only when that folder holds the
 * 48-pixel app icon.
 */
#include "shell/app_icon.h"

#include <system_error>

#include "shell/assets.h"

namespace velmora {

// Generated from data/icons at build time.
const std::vector<EmbeddedFile>& embedded_icon_files();

std::vector<std::string_view> app_icon_pngs() {
  std::vector<std::string_view> images;
  for (const auto& file : embedded_icon_files()) images.push_back(file.bytes);
  return images;
}

std::optional<std::filesystem::path> app_icon_theme_dir(const std::filesystem::path& program) {
  // For a program at /prefix/bin/velmora this is /prefix/share/icons.
  const auto icons = program.parent_path().parent_path() / "share" / "icons";
  std::error_code error;
  // The error_code form does not throw, so an unreadable or missing path reads as no folder.
  if (!std::filesystem::is_regular_file(icons / "hicolor" / "48x48" / "apps" / "com.velmora.app.png", error))
    return std::nullopt;
  return icons;
}

}  // namespace velmora
