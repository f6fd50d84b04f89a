#pragma once

namespace velmora {

class Dispatcher;
struct AppState;
class Triggers;
class FixupCapture;

// Runs velmora until Quit or a termination signal; the exit code (101 when
// start-up fails).
int app_main(int argc, char** argv);

class IdTokenRenewer;

// Every command of the table, registered with the dispatcher.
void register_app_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers, FixupCapture& fixup);

}  // namespace velmora
