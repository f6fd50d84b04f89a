// Small pieces of start-up and of the shell's window rules.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/learning_db.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "transcribe/engine.h"

namespace velmora {

// True when an argument is exactly "--startup" (a launch at login).
bool has_startup_flag(const std::vector<std::string>& arguments);

inline constexpr std::string_view kVelmoraVersion = "0.1.1";

// What a start is asked to do: run the program, only print a text and end, or
// refuse an argument it does not know.
struct StartRequest {
  enum class Kind { Run, Help, Version, UnknownOption } kind = Kind::Run;
  std::string unknown_option;  // the refused argument, for UnknownOption

  bool operator==(const StartRequest&) const = default;
};

// "--help" (or "-h") and "--version" print and end, "--startup" runs, and any
// other argument is refused; the first argument that decides wins (the
// program path comes first and is no argument).
StartRequest start_request(const std::vector<std::string>& arguments);

// What `velmora --help` and `velmora --version` print, and what a refused
// argument gives on standard error (the usage follows it).
std::string usage_text();
std::string unknown_option_text(const std::string& option);
std::string version_text();

// The trimmed modelDir, or the data folder when nothing is left.
std::filesystem::path resolve_model_dir(const Settings& settings, const std::filesystem::path& data_dir);

// A path as debug text: in double quotes, every backslash and quote escaped.
std::string debug_path(const std::filesystem::path& path);

// The pre-warm thread's body: make the engine ready for the model folder.
void prewarm_engine(const std::filesystem::path& model_dir, std::shared_ptr<TranscriptionEngine> engine);

// Closing "main" or "fixup" only hides it; returns true when the close was cancelled.
bool hide_on_close(Shell& shell, std::string_view label);

// Shows the main window and gives it the keyboard focus.
void show_main_window(Shell& shell);

// What the user is told at start-up when nothing of this run will be kept in
// the history: a database in memory stood in for the file, or the file can
// only be read. None when the history is kept (or may be).
std::optional<std::string> history_warning(const LearningDb& db);

}  // namespace velmora
