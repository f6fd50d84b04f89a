/*
 * Registers the commands that list, save and delete application profiles, keyed by bundle id, and
 * snippets, keyed by a numeric id. Each one answers a list, null or a number through the shared
 * answer helpers.
 */
#include "main/commands_profiles.h"

#include "base/time.h"
#include "db/profiles.h"
#include "db/snippets.h"
#include "main/commands_answers.h"

namespace velmora {

// The app profiles and snippets are read and written off the main loop (add_in_order).
void register_profile_commands(Dispatcher& dispatcher, AppState& state) {
  dispatcher.add_in_order("list_app_profiles",
                          [&state](const CommandArgs&) { return list_answer(all_app_profiles(*state.db)); });

  dispatcher.add_in_order("save_app_profile", [&state](const CommandArgs& args) -> CommandAnswer {
    // The page's "profile" object is converted by app_profile_from_page; a conversion error is
    // answered before the database is touched.
    VELMORA_ASSIGN_OR_RETURN(auto profile, args.record<AppProfileRow>("profile", app_profile_from_page));
    return null_answer(upsert_app_profile(*state.db, profile));
  });

  dispatcher.add_in_order("delete_app_profile", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto bundle_id, args.text("bundleId"));
    return null_answer(remove_app_profile(*state.db, bundle_id));
  });

  dispatcher.add_in_order("list_snippets",
                          [&state](const CommandArgs&) { return list_answer(all_snippets(*state.db)); });

  dispatcher.add_in_order("save_snippet", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto snippet, args.record<SnippetRow>("snippet", snippet_row_from_page));
    // The upsert is stamped with the current time, and the id it returns is the command's answer.
    VELMORA_ASSIGN_OR_RETURN(auto id, upsert_snippet(*state.db, snippet, unix_now_seconds()));
    return number_answer(id);
  });

  dispatcher.add_in_order("delete_snippet", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto id, args.integer("id"));
    return null_answer(remove_snippet(*state.db, id));
  });
}

}  // namespace velmora
