// velmora's own icon: its name in the icon theme, where a build keeps its
// theme folder, and PNG images of it embedded at build time for whatever can
// look neither up.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr const char* kAppIconName = "com.velmora.app";

// The embedded PNG images, one per size from 16 to 128 pixels square.
std::vector<std::string_view> app_icon_pngs();

// The icon theme folder beside the program's own folder (share/icons next
// to bin/), when it holds velmora's icon: an install into a prefix the
// desktop does not search has it there, and so does a build tree, which lays
// its icons out the same way.
std::optional<std::filesystem::path> app_icon_theme_dir(const std::filesystem::path& program);

}  // namespace velmora
