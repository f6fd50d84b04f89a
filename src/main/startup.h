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

// What a start is asked to do: run the program, or only print a text and end.
enum class StartRequest { Run, Help, Version };

// "--help" (or "-h") and "--version" print and end; the first of them wins.
// Any other argument leaves the start alone (the program path comes first).
StartRequest start_request(const std::vector<std::string>& arguments);

// What `velmora --help` and `velmora --version` print.
std::string usage_text();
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
