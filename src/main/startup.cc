/*
 * Turns the command line into a start request and the texts it prints, resolves the model folder,
 * and holds small start-up helpers: the engine pre-warm body, the close-to-hide rule for two
 * windows, showing the main window, and the history warning. Each function stands alone and none
 * keeps state between calls.
 */
#include "main/startup.h"

#include <system_error>

#include "base/log.h"
#include "base/text.h"

namespace velmora {

// Scans every element, the program path at index 0 included, unlike start_request, which starts at
// index 1.
bool has_startup_flag(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments)
    if (argument == "--startup") return true;
  return false;
}

StartRequest start_request(const std::vector<std::string>& arguments) {
  using Kind = StartRequest::Kind;
  // Index 0 is the program path and is skipped, so an empty vector or a lone path gives Run.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") return {Kind::Help};
    if (argument == "--version") return {Kind::Version};
    // "--startup" is the only argument that does not decide, so the loop goes on past it:
    // {"velmora", "--startup", "-x"} gives UnknownOption with "-x", and {"velmora", "--startup",
    // "--version"} gives Version.
    if (argument != "--startup") return {Kind::UnknownOption, argument};
  }
  return {Kind::Run};
}

std::string usage_text() {
  return "Usage: velmora [--startup]\n"
         "Voice dictation: hold CapsLock (or press a shortcut), speak, and velmora pastes what you said\n"
         "into the application in front.\n"
         "\n"
         "Options:\n"
         "  --startup   started at login: the main window stays hidden when \"Start hidden on login\" is on\n"
         "  --help      print this help and exit\n"
         "  --version   print the version and exit\n"
         "\n"
         "Environment:\n"
         "  VELMORA_RELAY_URL         send recordings to this address instead of velmora Cloud\n"
         "  VELMORA_DEV_SARVAM_DIRECT \"1\": send them straight to the Sarvam AI speech-to-text API,\n"
         "                            with the subscription key in VELMORA_DEV_SARVAM_KEY\n";
}

std::string unknown_option_text(const std::string& option) {
  return fmt::format("velmora: unknown option '{}'\n", option);
}

std::string version_text() { return fmt::format("velmora {}\n", kVelmoraVersion); }

std::filesystem::path resolve_model_dir(const Settings& settings, const std::filesystem::path& data_dir) {
  // White space alone counts as unset: a modelDir of "  " gives data_dir, while " /m " gives the
  // path "/m".
  const auto trimmed = trim_white_space(settings.model_dir);
  if (trimmed.empty()) return data_dir;
  return std::filesystem::path(std::string(trimmed));
}

std::string debug_path(const std::filesystem::path& path) {
  std::string out = "\"";
  // Each backslash or quote gets a backslash in front, so the path C:\a"b comes out as "C:\\a\"b"
  // with the outer quotes added.
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

void prewarm_engine(const std::filesystem::path& model_dir, std::shared_ptr<TranscriptionEngine> engine) {
  std::error_code error;
  // The error_code overload reports a failed status instead of throwing, so a folder that cannot
  // be examined is skipped the same way as a missing one.
  const auto status = std::filesystem::status(model_dir, error);
  if (error || !std::filesystem::exists(status)) {
    log_info("Skipping pre-warm: model not downloaded yet");
    return;
  }
  // A failed prepare is only logged; nothing reaches the caller, because this runs as a thread
  // body.
  if (auto prepared = engine->prepare(model_dir); prepared)
    log_info("Whisper model pre-warmed");
  else
    log_error("Pre-warm failed: {}", prepared.error());
}

bool hide_on_close(Shell& shell, std::string_view label) {
  // Other labels return false so their close goes ahead; for these two the close is cancelled even
  // when hiding fails, which leaves the window on screen and only logs.
  if (label != "main" && label != "fixup") return false;
  if (auto hidden = shell.hide_window(label); hidden)
    log_info("{} window hidden", label);
  else
    log_error("Failed to hide {} window: {}", label, hidden.error());
  return true;
}

void show_main_window(Shell& shell) {
  // Without a main window nothing is done; otherwise focus is still tried when showing failed, and
  // each failure is only logged.
  if (!shell.has_window("main")) return;
  if (auto shown = shell.show_window("main"); !shown)
    log_error("Failed to show main window: {}", shown.error());
  if (auto focused = shell.focus_window("main"); !focused)
    log_error("Failed to focus main window: {}", focused.error());
}

std::optional<std::string> history_warning(const LearningDb& db) {
  const auto& problem = db.write_problem();
  if (!problem) return std::nullopt;
  // A NewerSchema problem gives no warning, the same as no problem at all.
  switch (problem->kind) {
    case DbWriteProblem::Kind::InMemory:
      return fmt::format("History will not be kept this session: velmora could not open its database ({}).",
                         problem->cause);
    case DbWriteProblem::Kind::ReadOnly:
      return fmt::format("History will not be kept this session: {}.", problem->cause);
    case DbWriteProblem::Kind::NewerSchema:
      break;
  }
  return std::nullopt;
}

}  // namespace velmora
