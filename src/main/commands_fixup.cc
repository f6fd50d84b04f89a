/*
 * Registers the fix-up window's two commands: one takes and clears the stored pending result, the
 * other runs the capture's match lookup and answers when it finishes.
 */
#include "main/commands_fixup.h"

namespace velmora {

void register_fixup_commands(Dispatcher& dispatcher, AppState& state, FixupCapture& fixup) {
  dispatcher.add_sync("take_pending_fixup", [&state](const CommandArgs&) -> CommandAnswer {
    // Exchanging with nullopt empties the slot under its lock, so a second call answers null until
    // a new result is stored.
    std::optional<OrderedJson> taken = state.pending_fixup.exchange(std::nullopt);
    return taken ? std::move(*taken) : OrderedJson();
  });

  dispatcher.add_async("start_fixup", [&fixup](CommandCall call) {
    fixup.find_fixup_match(
        [respond = std::move(call.respond)](Result<OrderedJson> result) { respond(std::move(result)); });
  });
}

}  // namespace velmora
