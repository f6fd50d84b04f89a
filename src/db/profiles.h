// Per-application profiles: how dictated text is shaped for an application,
// whether velmora learns there and applies learned corrections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/learning_db.h"

namespace velmora {

struct AppProfileRow {
  std::string bundle_id;
  std::string display_name;
  std::optional<std::string> prompt_template;
  std::string postprocess_mode = "default";  // "default", "markdown", "plain" or "code"
  std::optional<std::string> preferred_model;
  bool enabled = true;
  bool auto_apply_replacements = true;
  bool phonetic_match = true;
  std::string code_case = "snake";  // "snake", "camel" or "kebab"
  // Derived from the history when profiles are listed; never stored.
  std::optional<std::int64_t> last_used_at;
  std::int64_t use_count = 0;
  bool is_persisted = false;

  bool operator==(const AppProfileRow&) const = default;
};

std::string default_code_case();

// The stored profile of exactly this id; none when there is no stored row.
Result<std::optional<AppProfileRow>> get_app_profile(LearningDb& db, const std::string& bundle_id);

// Every application with a stored profile or a non-empty id in the history,
// the most recently used first, then those never used, ties by id.
Result<std::vector<AppProfileRow>> all_app_profiles(LearningDb& db);

// Validates mode, code case and id (in that order), then inserts the profile or
// replaces every stored column of it.
Result<void> upsert_app_profile(LearningDb& db, const AppProfileRow& profile);

// A missing profile is no error; the application's history stays.
Result<void> remove_app_profile(LearningDb& db, const std::string& bundle_id);

OrderedJson page_json(const AppProfileRow& row);

// Reads the `profile` argument of the page.
Result<AppProfileRow> app_profile_from_page(const Json& value);

}  // namespace velmora
