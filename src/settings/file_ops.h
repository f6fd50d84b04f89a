// File operations for velmora's private files (the data folder, config.json,
// the token key file, the database and kept recordings): folders are created
// 0700 and files 0600 whatever the umask, small files are replaced atomically.
// Errors carry the system's wording.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// "Is a directory (os error 21)": the system's untranslated text and number.
std::string os_error_text(int error_number);

// Creates `folder` and every missing parent with mode 0700; an existing folder is fine.
Result<void> create_private_folder(const std::filesystem::path& folder);

// Creates `path` empty with mode 0600 when nothing of that name exists; an
// existing file is left as it is.
Result<void> create_private_file(const std::filesystem::path& path);

// Writes `content` to `path`, created with mode 0600 or truncated and narrowed
// to 0600 when it exists. When any step fails, no file of that name is left.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content);

struct NarrowedModes {
  int narrowed = 0;                    // entries that lost group or other bits
  std::optional<std::string> failure;  // the first entry that could not be changed, with the reason
};

// Takes the group's and others' permission bits off `path` and, when it is a
// folder, off everything inside it (symbolic links inside are neither changed
// nor followed). A missing `path` changes nothing.
NarrowedModes narrow_to_owner(const std::filesystem::path& path);

// Replaces `target` as a whole: a temporary file created exclusively with mode
// 0600 beside it is written, flushed to disk and renamed over `target`, then the
// folder is flushed. On failure the temporary file is removed and `target` is
// left as it was.
Result<void> replace_file(const std::filesystem::path& target, std::string_view content);

// The whole content of a regular file, or the system's error text. Anything
// else (a named pipe, a device, a socket, a folder) is refused at once, before
// a byte is read, with the kind Invalid.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace velmora
