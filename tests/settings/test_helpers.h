// Shared pieces of the settings tests: a temporary folder and a reversible token
// protector that can be told to fail.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/token_protector.h"

namespace velmora::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Reversible and deterministic: bytes flipped and reversed behind "fake:", so a
// token's own bytes never show in the output.
class FakeTokenProtector final : public TokenProtector {
 public:
  Result<std::string> protect(std::string_view plain) override {
    ++protect_calls;
    if (fail_protect) return fail("protection refused");
    std::string out(plain.rbegin(), plain.rend());
    for (auto& c : out) c = static_cast<char>(c ^ 0x5A);
    return "fake:" + out;
  }
  Result<std::string> unprotect(std::string_view sealed) override {
    if (!sealed.starts_with("fake:")) return fail("not ours");
    std::string out(sealed.substr(5));
    for (auto& c : out) c = static_cast<char>(c ^ 0x5A);
    return std::string(out.rbegin(), out.rend());
  }

  std::atomic<bool> fail_protect{false};
  std::atomic<int> protect_calls{0};
};

// Counts the times a file is renamed into place in one folder. Watching the
// names moved away too keeps the kernel from merging two equal arrivals.
class ReplaceWatch {
 public:
  explicit ReplaceWatch(const std::filesystem::path& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd >= 0 && std::filesystem::is_directory(folder))
      inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~ReplaceWatch() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ReplaceWatch(const ReplaceWatch&) = delete;
  ReplaceWatch& operator=(const ReplaceWatch&) = delete;

  int count(std::string_view name) {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && name == event->name) ++m_count;
        i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_count;
  }

 private:
  int m_fd;
  int m_count = 0;
};

}  // namespace velmora::testing
