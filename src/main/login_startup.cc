/*
 * Builds an XDG autostart desktop entry whose Exec line runs the current executable with
 * "--startup". The entry is written through a temporary file in the same directory, then renamed
 * into place, so readers see the whole old file or the whole new one. Disabling removes the file.
 * The directory comes from XDG_CONFIG_HOME or HOME, and the executable path from /proc/self/exe.
 */
#include "main/login_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/text.h"

namespace velmora {

namespace {

constexpr const char* kFailure = "Failed to update the login startup entry: ";

// Turns an errno value into its system message text.
std::string errno_text(int error) { return std::system_category().message(error); }

// Quoting inside the Exec key: a quoted argument escapes " ` $ and \ with a
// backslash, and a literal % is doubled.
std::string quote_exec_argument(std::string_view argument) {
  // For example, a$b%c becomes "a\$b%%c", with the quotes included.
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The string-value escapes of a desktop entry, applied after the quoting.
std::string escape_string_value(std::string_view value) {
  // Applied to the quoted text, so the backslashes added by quoting are doubled again: "a\$b"
  // becomes "a\\$b".
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<void> write_atomically(const std::filesystem::path& path, const std::string& content) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail("{}{}", kFailure, error.message());
  // mkstemp replaces the XXXXXX; creating the file in the target's own directory keeps the rename
  // on one filesystem.
  std::string temporary = (path.parent_path() / ".velmora.desktop.XXXXXX").string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return fail("{}{}", kFailure, errno_text(errno));
  // Takes errno as an argument, saved before close and unlink can overwrite it, then removes the
  // temporary file.
  const auto cleanup = [&](int saved) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail("{}{}", kFailure, errno_text(saved));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    // write may write only part of the buffer, so the loop resumes at the offset reached; EINTR is
    // retried.
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable by its owner only, hence 0644; fsync puts the content on
  // disk before the rename makes it visible.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return cleanup(errno);
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return fail("{}{}", kFailure, errno_text(saved));
  }
  return success();
}

}  // namespace

std::string autostart_exec_line(const std::string& executable) {
  // For example, /opt/my app/velmora becomes "/opt/my app/velmora" --startup, with the quotes
  // kept.
  return escape_string_value(quote_exec_argument(utf8_lossy(executable)) + " --startup");
}

LoginStartup::LoginStartup(std::filesystem::path autostart_dir,
                           std::function<Result<std::string>()> executable)
    : m_dir(std::move(autostart_dir)), m_executable(std::move(executable)) {}

Result<void> LoginStartup::set_login_startup(bool enable) const {
  if (!enable) {
    // An entry that is already absent (ENOENT) counts as removed.
    if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT)
      return fail("{}{}", kFailure, errno_text(errno));
    return success();
  }
  // Enabling fails with the executable lookup's error if the path cannot be found.
  VELMORA_ASSIGN_OR_RETURN(auto executable, m_executable());
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=velmora\n"
      "Comment=Voice dictation\n"
      "Exec=" +
      autostart_exec_line(executable) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_atomically(entry_path(), entry);
}

std::filesystem::path default_autostart_dir() {
  // XDG_CONFIG_HOME is used only when it is an absolute path; if HOME is also unset or empty, the
  // result is relative to the working directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::filesystem::path(config) / "autostart";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config/autostart";
  return std::filesystem::path(".config/autostart");
}

Result<std::string> running_executable() {
  std::error_code error;
  // On Linux, /proc/self/exe is a symlink to the running program's file.
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error{error.message()};
  return path.string();
}

}  // namespace velmora
