#include "main/commands_learning.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "base/log.h"
#include "base/time.h"
#include "db/corrections.h"
#include "db/health.h"
#include "db/stats.h"
#include "db/vocab.h"
#include "learning/learn.h"
#include "main/commands_answers.h"
#include "main/startup.h"
#include "shell/shell.h"

namespace velmora {

std::int64_t since_from_days(std::int64_t days, std::int64_t now) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Zero or negative days mean the whole history; e.g. days = 7, now = 1,000,000 gives a span of
  // 604,800 and since = 395,200.
  if (days < 1) return 0;
  std::int64_t span = 0;
  // A day count whose seconds do not fit in int64 saturates at the maximum span instead of
  // wrapping.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &span)) span = kMax;
  std::int64_t since = 0;
  // A subtraction that underflows, as with a saturated span, clamps to the minimum instead of
  // wrapping.
  if (__builtin_sub_overflow(now, span, &since)) since = span > 0 ? kMin : kMax;
  return since;
}

namespace {

// Pages take the event as a cue to reload; the number is informational.
void announce_learning_changed(AppState& state, std::int64_t count) {
  state.services.shell->emit("learning://changed", Json(count));
}

// Removes the kept recordings. Only a real folder is removed: anything else
// of that name (a file, a link) stays and the failure is logged.
void remove_audio_folder(const std::filesystem::path& data_dir) {
  const auto audio = data_dir / "audio";
  std::error_code error;
  // symlink_status does not follow links, so a link named audio is seen as a link and left in
  // place rather than its target being emptied.
  const auto status = std::filesystem::symlink_status(audio, error);
  // A missing folder means there is nothing to remove; only other lookup errors are logged.
  if (error || status.type() == std::filesystem::file_type::not_found) {
    if (error && error != std::errc::no_such_file_or_directory)
      log_error("Failed to remove audio dir {}: {}", audio.string(), error.message());
    return;
  }
  if (status.type() != std::filesystem::file_type::directory) {
    log_error("Failed to remove audio dir {}: {}", audio.string(),
              std::make_error_code(std::errc::not_a_directory).message());
    return;
  }
  std::filesystem::remove_all(audio, error);
  if (error) log_error("Failed to remove audio dir {}: {}", audio.string(), error.message());
}

CommandAnswer wipe_learning_data(AppState& state) {
  // The tables are wiped first; if that fails the command answers the error and the recordings
  // stay.
  VELMORA_TRY(wipe_learning_tables(*state.db));
  remove_audio_folder(state.data_dir);
  return OrderedJson();
}

// Shared by the two forget commands; forget_row is the database delete for that kind of row,
// called with the page's id and the current time.
template <typename Forget>
CommandAnswer forget(AppState& state, const CommandArgs& args, Forget forget_row) {
  VELMORA_ASSIGN_OR_RETURN(auto id, args.integer("id"));
  VELMORA_TRY(forget_row(*state.db, id, unix_now_seconds()));
  // Zero is sent because no count is at hand here; pages only use the event to reload.
  announce_learning_changed(state, 0);
  return OrderedJson();
}

CommandAnswer save_correction(AppState& state, const CommandArgs& args) {
  VELMORA_ASSIGN_OR_RETURN(auto transcription_id, args.integer("transcriptionId"));
  VELMORA_ASSIGN_OR_RETURN(auto final_text, args.text("finalText"));
  VELMORA_ASSIGN_OR_RETURN(auto cleaned_text, args.text("cleanedText"));
  VELMORA_ASSIGN_OR_RETURN(auto app_bundle_id, args.optional_text("appBundleId"));

  VELMORA_ASSIGN_OR_RETURN(
      auto recorded, learn_from_edit(*state.db, transcription_id, cleaned_text, final_text, app_bundle_id,
                                     unix_now_seconds(), "manual"));
  // The event is sent only when the edit recorded something; the page still gets the count, zero
  // included.
  if (recorded > 0) announce_learning_changed(state, recorded);
  return number_answer(recorded);
}

}  // namespace

void register_learning_commands(Dispatcher& dispatcher, AppState& state) {
  dispatcher.add_sync("db_health",
                      [&state](const CommandArgs&) { return record_answer(table_counts(*state.db)); });

  dispatcher.add_sync("history_warning", [&state](const CommandArgs&) {
    return optional_text_answer(history_warning(*state.db));
  });

  dispatcher.add_sync("wipe_learning_data",
                      [&state](const CommandArgs&) { return wipe_learning_data(state); });

  dispatcher.add_sync("list_top_corrections", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto limit, args.integer("limit"));
    return list_answer(top_corrections(*state.db, limit));
  });

  dispatcher.add_sync("list_top_vocabulary", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto limit, args.integer("limit"));
    return list_answer(top_vocabulary(*state.db, limit));
  });

  dispatcher.add_sync("forget_correction",
                      [&state](const CommandArgs& args) { return forget(state, args, delete_correction); });

  dispatcher.add_sync("forget_vocabulary", [&state](const CommandArgs& args) {
    return forget(state, args, delete_vocabulary_term);
  });

  dispatcher.add_sync("save_correction",
                      [&state](const CommandArgs& args) { return save_correction(state, args); });

  dispatcher.add_sync("usage_window", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto since_days, args.integer("sinceDays"));
    // e.g. sinceDays 30 asks for totals from 30 days before now; 0 or less asks for the whole
    // history.
    return record_answer(usage_totals(*state.db, since_from_days(since_days, unix_now_seconds())));
  });

  dispatcher.add_sync("daily_buckets", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto days, args.integer("days"));
    // The day count goes straight to the database here, not through since_from_days.
    return list_answer(usage_by_day(*state.db, days));
  });

  dispatcher.add_sync("app_breakdown", [&state](const CommandArgs& args) -> CommandAnswer {
    VELMORA_ASSIGN_OR_RETURN(auto since_days, args.integer("sinceDays"));
    VELMORA_ASSIGN_OR_RETURN(auto limit, args.integer("limit"));
    return list_answer(usage_by_app(*state.db, since_from_days(since_days, unix_now_seconds()), limit));
  });
}

}  // namespace velmora
