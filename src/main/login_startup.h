// Starting velmora when the user logs in: an XDG autostart entry whose command
// starts the running executable with "--startup".
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace velmora {

class LoginStartup {
 public:
  // `autostart_dir` is where the entry lives; `executable` names the running program.
  LoginStartup(std::filesystem::path autostart_dir, std::function<Result<std::string>()> executable);

  // Writes (atomically) or removes the entry; removing an absent entry succeeds.
  Result<void> set_login_startup(bool enable) const;

  std::filesystem::path entry_path() const { return m_dir / "velmora.desktop"; }

 private:
  std::filesystem::path m_dir;
  std::function<Result<std::string>()> m_executable;
};

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path default_autostart_dir();
// The running executable, from /proc/self/exe.
Result<std::string> running_executable();

// The Exec value that runs `executable` with "--startup", quoted and escaped
// as desktop entries require.
std::string autostart_exec_line(const std::string& executable);

}  // namespace velmora
