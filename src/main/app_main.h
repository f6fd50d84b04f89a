#pragma once

namespace velmora {

class Dispatcher;
struct AppState;
class Triggers;
class FixupCapture;

// Runs velmora; returns only by ending the process.
[[noreturn]] int app_main(int argc, char** argv);

class IdTokenRenewer;

// Every command of the table, registered with the dispatcher.
void register_app_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers, FixupCapture& fixup);

}  // namespace velmora
