/*
 * Provides the file helpers for private data. Files are created with mode 0600 and folders with
 * 0700; old entries are narrowed to their owner. replace_file writes a temporary file and swaps it
 * in by rename. read_whole_file refuses anything that is not a regular file. Fd closes each
 * descriptor on every return path, and errors carry the untranslated OS text together with the
 * errno.
 */
#include "settings/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace velmora {
namespace {

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Closes now and reports the close's own error (a delayed write error shows here).
  int close_now() {
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc;
  }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

Error os_error(int error_number) { return Error{os_error_text(error_number)}; }

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      // A write interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // write may accept fewer bytes than asked, so the rest is written on the next pass.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

// Takes group and other bits off one entry whose mode is `mode`.
void narrow_one(const std::filesystem::path& path, mode_t mode, NarrowedModes& result) {
  // Entries with no group or other bits are left alone and not counted.
  if ((mode & 077) == 0) return;
  // Masking with 0700 keeps only the owner bits, so setuid, setgid and sticky bits are cleared as
  // well.
  if (::chmod(path.c_str(), mode & 0700) == 0) {
    ++result.narrowed;
  } else if (!result.failure) {
    result.failure = fmt::format("{}: {}", path.string(), os_error_text(errno));
  }
}

}  // namespace

std::string os_error_text(int error_number) {
  // The untranslated text: the desktop toolkit switches the process locale.
  const char* text = ::strerrordesc_np(error_number);
  // A null from strerrordesc_np, for a number it does not know, becomes "Unknown error".
  return fmt::format("{} (os error {})", text ? text : "Unknown error", error_number);
}

Result<void> create_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // For "/a/b" the root is skipped, then "/a" and "/a/b" are made. A trailing slash yields an
    // empty part, which is skipped too.
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error_number = errno;
    struct stat info {};
    // An existing directory is accepted and keeps its own mode; an existing non-directory fails
    // with ENOTDIR.
    if (error_number == EEXIST && ::stat(partial.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return os_error(ENOTDIR);
    }
    return os_error(error_number);
  }
  return success();
}

Result<void> create_private_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // A file that already exists counts as success and keeps its mode; the new descriptor is closed
  // by Fd.
  if (file.get() >= 0 || errno == EEXIST) return success();
  return os_error(errno);
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_error(errno);
  // Removes the file at path, whether or not it existed before the open.
  const auto discard = [&](Error error) {
    file.reset();
    ::unlink(path.c_str());
    return error;
  };
  // A file that was there before keeps its own mode through the truncation.
  if (::fchmod(file.get(), 0600) != 0) return discard(os_error(errno));
  if (auto written = write_all(file.get(), content); !written)
    return discard(std::move(written).take_error());
  if (file.close_now() != 0) return discard(os_error(errno));
  return success();
}

NarrowedModes narrow_to_owner(const std::filesystem::path& path) {
  NarrowedModes result;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing path, or one under a non-directory, is not a failure.
    if (errno != ENOENT && errno != ENOTDIR)
      result.failure = fmt::format("{}: {}", path.string(), os_error_text(errno));
    return result;
  }
  // stat follows a symlink at the top. Inside the tree lstat is used, so links are never narrowed,
  // and only folders and regular files are changed.
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return result;
  narrow_one(path, info.st_mode, result);
  if (!S_ISDIR(info.st_mode)) return result;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    if (S_ISDIR(entry.st_mode) || S_ISREG(entry.st_mode)) narrow_one(it->path(), entry.st_mode, result);
  }
  // An error from the iterator is reported only when no earlier failure was recorded.
  if (error && !result.failure)
    result.failure = fmt::format("{}: {}", path.string(), os_error_text(error.value()));
  return result;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view content) {
  // A bare file name is replaced inside the current folder.
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The temporary file lives in the target's own folder, so the rename stays on one filesystem:
  // "settings.json" gives ".settings.json.XXXXXX".
  std::string temp_name = (folder / fmt::format(".{}.XXXXXX", target.filename().string())).string();
  // mkostemp creates the file exclusively with mode 0600.
  Fd file(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (file.get() < 0) return os_error(errno);
  const auto discard = [&](int error_number) {
    file.reset();
    ::unlink(temp_name.c_str());
    return os_error(error_number);
  };
  if (auto written = write_all(file.get(), content); !written) {
    file.reset();
    ::unlink(temp_name.c_str());
    return written;
  }
  // The contents are flushed before the rename, so the name never points at unwritten data.
  if (::fsync(file.get()) != 0) return discard(errno);
  if (file.close_now() != 0) return discard(errno);
  if (::rename(temp_name.c_str(), target.c_str()) != 0) return discard(errno);
  // The new name is in place; flushing the folder makes the rename itself durable.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // At this point the file is already replaced, so a failed folder flush is only logged and
  // success is still returned.
  if (dir.get() < 0 || ::fsync(dir.get()) != 0)
    log_warn("could not flush the folder after replacing {}: {}", target.filename().string(),
             os_error_text(errno));
  return success();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK the open of a named pipe waits for a writer, for ever
  // if none comes; a regular file reads the same either way.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return os_error(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_error(errno);
  // FIFOs, devices and folders are refused with ErrorKind::Invalid; a folder reports EISDIR and
  // anything else EINVAL.
  if (!S_ISREG(info.st_mode)) {
    Error refused = os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    refused.kind = ErrorKind::Invalid;
    return refused;
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A read of 0 bytes is end of file; an empty file returns an empty string.
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace velmora
