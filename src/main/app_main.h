#pragma once

namespace velmora {

// Runs velmora until Quit or a termination signal; the exit code
// (kFatalExitCode, shell/shell.h, when start-up fails).
int app_main(int argc, char** argv);

}  // namespace velmora
