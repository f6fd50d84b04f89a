/*
 * Finds velmora's folders from the XDG variables and the home folder, and narrows old files to
 * their owner. current_user_dirs reads the environment, falling back to the password database for
 * the home folder. The *_for functions turn the result into paths without touching the disk.
 * make_data_files_private applies narrow_to_owner to each path and logs the totals.
 */
#include "settings/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "settings/file_ops.h"

namespace velmora {
namespace {

std::optional<std::filesystem::path> absolute_dir(const std::optional<std::string>& value) {
  // Only absolute values count, so a relative or empty XDG value falls through to the next choice.
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_passwd() {
  // The buffer has a fixed size; if the entry does not fit, getpwuid_r fails and no home is
  // returned.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::filesystem::path data_dir_for(const UserDirs& dirs) {
  // An absolute XDG_DATA_HOME wins, then HOME, then a folder relative to the working directory.
  if (const auto base = absolute_dir(dirs.xdg_data_home)) return *base / kAppFolderName;
  if (const auto home = absolute_dir(dirs.home)) return *home / ".local" / "share" / kAppFolderName;
  return std::filesystem::path(".") / kAppFolderName;
}

std::filesystem::path token_key_file_for(const UserDirs& dirs) {
  const std::string name = std::string(kAppFolderName) + ".token-key";
  if (const auto base = absolute_dir(dirs.xdg_config_home)) return *base / name;
  if (const auto home = absolute_dir(dirs.home)) return *home / ".config" / name;
  return std::filesystem::path(".") / name;
}

std::vector<std::filesystem::path> private_paths_for(const UserDirs& dirs) {
  constexpr const char* kProgramName = "velmora";
  // The first two paths are always present; the old program-named folders are added only when an
  // XDG variable or the home folder gives a base.
  std::vector<std::filesystem::path> paths = {data_dir_for(dirs), token_key_file_for(dirs)};
  const auto home = absolute_dir(dirs.home);
  if (const auto data = absolute_dir(dirs.xdg_data_home))
    paths.push_back(*data / kProgramName);
  else if (home)
    paths.push_back(*home / ".local" / "share" / kProgramName);
  if (const auto cache = absolute_dir(dirs.xdg_cache_home))
    paths.push_back(*cache / kProgramName);
  else if (home)
    paths.push_back(*home / ".cache" / kProgramName);
  return paths;
}

void make_data_files_private(const std::vector<std::filesystem::path>& paths) {
  int narrowed = 0;
  std::optional<std::string> failure;
  for (const auto& path : paths) {
    NarrowedModes modes = narrow_to_owner(path);
    narrowed += modes.narrowed;
    // Only the first failure is kept for the warning, but every path is still tried.
    if (!failure) failure = std::move(modes.failure);
  }
  if (narrowed > 0)
    log_info("Restricted {} data files and folders that others could read to their owner", narrowed);
  if (failure) log_warn("Could not restrict access to {}", *failure);
}

UserDirs current_user_dirs() {
  UserDirs dirs{env("XDG_DATA_HOME"), env("XDG_CONFIG_HOME"), env("HOME"), env("XDG_CACHE_HOME")};
  // A HOME that is missing or relative is replaced by the password database's home, which may also
  // be none.
  if (!dirs.home || (*dirs.home)[0] != '/') dirs.home = home_from_passwd();
  return dirs;
}

}  // namespace velmora
