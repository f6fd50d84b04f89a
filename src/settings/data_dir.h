// Where velmora keeps its files. Finding a folder never creates it: the data
// folder is created (mode 0700) by the first write into it, and every file in
// it is created 0600.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

inline constexpr const char* kAppFolderName = "com.velmora.app";

// What the user's environment names; empty values count as unset.
struct UserDirs {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
  std::optional<std::string> xdg_cache_home;
};

// $XDG_DATA_HOME/com.velmora.app, else ~/.local/share/com.velmora.app, else
// ./com.velmora.app when no home can be found. A relative XDG path is ignored.
std::filesystem::path data_dir_for(const UserDirs& dirs);

// The token key file, outside the data folder so that a copy of the data folder
// never carries the key: $XDG_CONFIG_HOME/com.velmora.app.token-key, else
// ~/.config/com.velmora.app.token-key, else ./com.velmora.app.token-key.
std::filesystem::path token_key_file_for(const UserDirs& dirs);

// Every path of velmora's that only its owner may read: the data folder, the
// token key file, and the folders in which older versions let the web engine
// keep the pages' storage, named after the program ($XDG_DATA_HOME/velmora and
// $XDG_CACHE_HOME/velmora, else under ~/.local/share and ~/.cache; none of
// these two without a home). Nothing is kept in those any more, but what is
// left there names the hosts the pages reached.
std::vector<std::filesystem::path> private_paths_for(const UserDirs& dirs);

// Narrows each of `paths` that exists, with everything in it, to its owner
// (folders 0700, files 0600): older versions left them readable by others.
// Call once at start-up, before anything opens them; one log line tells when
// anything was narrowed. Creates nothing.
void make_data_files_private(const std::vector<std::filesystem::path>& paths);

// The environment of this process; the home falls back to the password database.
UserDirs current_user_dirs();

}  // namespace velmora
