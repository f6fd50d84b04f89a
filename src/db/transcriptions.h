// The dictation history: storing a finished dictation, recording the text the
// user finally kept, and finding the recent dictation a selected text came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "db/learning_db.h"

namespace velmora {

// One finished dictation; views of the caller's values for the call only.
struct NewTranscription {
  std::string_view raw_text;
  std::string_view cleaned_text;
  std::string_view model;
  std::string_view source;
  std::int64_t created_at = 0;
  std::optional<std::filesystem::path> audio_path;
  std::optional<std::string_view> app_bundle_id;
  std::optional<std::string_view> app_title;
  std::int64_t duration_ms = 0;
  std::int64_t latency_ms = 0;
};

struct TranscriptionRow {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::string cleaned_text;
  std::optional<std::string> app_bundle_id;

  bool operator==(const TranscriptionRow&) const = default;
};

// Returns the new row's id. A clip path that is not UTF-8 is stored as NULL.
Result<std::int64_t> insert_transcription(LearningDb& db, const NewTranscription& row);

// An id without a row is no error.
Result<void> set_final_text(LearningDb& db, std::int64_t id, std::string_view final_text);

// Of the newest `limit` rows created at or after `since` (of `app` only, when
// given), the one whose cleaned text is most similar to `text`, if it scores at
// least `min_ratio`; equal scores keep the newer row.
Result<std::optional<TranscriptionRow>> find_matching_transcription(LearningDb& db, std::string_view text,
                                                                    const std::optional<std::string>& app,
                                                                    std::int64_t since, std::int64_t limit,
                                                                    double min_ratio);

OrderedJson page_json(const TranscriptionRow& row);

}  // namespace velmora
