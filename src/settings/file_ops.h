// File operations of the settings store: folder creation with mode 0700 and the
// atomic replacement of a small file. Errors carry the system's wording.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// "Is a directory (os error 21)": the system's untranslated text and number.
std::string os_error_text(int error_number);

// Creates `folder` and every missing parent with mode 0700; an existing folder is fine.
Result<void> create_private_folder(const std::filesystem::path& folder);

// Replaces `target` as a whole: a temporary file created exclusively with mode
// 0600 beside it is written, flushed to disk and renamed over `target`, then the
// folder is flushed. On failure the temporary file is removed and `target` is
// left as it was.
Result<void> replace_file(const std::filesystem::path& target, std::string_view content);

// The whole content of a regular file, or the system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace velmora
