/*
 * Stores and lists per-application profiles through LearningDb's locked connection, and converts
 * them to and from the page's JSON. A single lookup reads only the nine stored columns. The full
 * list merges stored profiles with every application id seen in the history, fills missing columns
 * with the schema's defaults, and derives last use and use count from the history. Writes check
 * postprocess_mode, code_case and bundle_id before taking the lock, then upsert all nine columns.
 * Both readers depend on the column order of the SELECTs they read.
 */
#include "db/profiles.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace velmora {

namespace {

// upsert_app_profile refuses any value not listed here, compared exactly, so "Markdown" fails.
constexpr std::array<std::string_view, 4> kPostprocessModes = {"default", "markdown", "plain", "code"};
constexpr std::array<std::string_view, 3> kCodeCases = {"snake", "camel", "kebab"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& allowed, std::string_view value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// ["a", "b"]: the allowed values as a list literal for messages.
template <std::size_t N>
std::string list_literal(const std::array<std::string_view, N>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("\"{}\"", values[i]);
  }
  return text + "]";
}

// Columns 0 to 8: the stored fields in field order.
Result<AppProfileRow> read_stored_fields(const sql::Statement& row) {
  AppProfileRow profile;
  VELMORA_ASSIGN_OR_RETURN(profile.bundle_id, row.column_text(0));
  VELMORA_ASSIGN_OR_RETURN(profile.display_name, row.column_text(1));
  VELMORA_ASSIGN_OR_RETURN(profile.prompt_template, row.column_optional_text(2));
  VELMORA_ASSIGN_OR_RETURN(profile.postprocess_mode, row.column_text(3));
  VELMORA_ASSIGN_OR_RETURN(profile.preferred_model, row.column_optional_text(4));
  VELMORA_ASSIGN_OR_RETURN(profile.enabled, row.column_bool(5));
  VELMORA_ASSIGN_OR_RETURN(profile.auto_apply_replacements, row.column_bool(6));
  VELMORA_ASSIGN_OR_RETURN(profile.phonetic_match, row.column_bool(7));
  VELMORA_ASSIGN_OR_RETURN(profile.code_case, row.column_text(8));
  return profile;
}

// Columns 9 to 11 are the derived ones that only kAllProfiles selects; get_app_profile's statement
// has no such columns and uses read_stored_fields alone.
Result<AppProfileRow> read_listed_profile(const sql::Statement& row) {
  VELMORA_ASSIGN_OR_RETURN(auto profile, read_stored_fields(row));
  VELMORA_ASSIGN_OR_RETURN(profile.last_used_at, row.column_optional_i64(9));
  VELMORA_ASSIGN_OR_RETURN(profile.use_count, row.column_i64(10));
  // 1 exactly when the LEFT JOIN matched a stored row.
  VELMORA_ASSIGN_OR_RETURN(profile.is_persisted, row.column_bool(11));
  return profile;
}

// UNION joins non-empty history ids with stored ids and drops duplicates. A row with no stored
// profile gets the column defaults through COALESCE, and its display name falls back to the latest
// non-null app_title in its history, then to the id itself. Used ids come first, newest first,
// then unused ones, with ties broken by id. Example: a used at 100, b used at 200, and c stored
// but never used list as b, a, c.
constexpr std::string_view kAllProfiles = R"sql(
WITH all_apps AS (
  SELECT DISTINCT app_bundle_id AS bundle_id
  FROM transcriptions
  WHERE app_bundle_id IS NOT NULL AND app_bundle_id != ''
  UNION
  SELECT bundle_id FROM app_profiles
)
SELECT
  a.bundle_id,
  COALESCE(
    p.display_name,
    (SELECT app_title FROM transcriptions
      WHERE app_bundle_id = a.bundle_id AND app_title IS NOT NULL
      ORDER BY id DESC LIMIT 1),
    a.bundle_id
  ) AS display_name,
  p.prompt_template,
  COALESCE(p.postprocess_mode, 'default') AS postprocess_mode,
  p.preferred_model,
  COALESCE(p.enabled, 1) AS enabled,
  COALESCE(p.auto_apply_replacements, 1) AS auto_apply_replacements,
  COALESCE(p.phonetic_match, 1) AS phonetic_match,
  COALESCE(p.code_case, 'snake') AS code_case,
  (SELECT MAX(created_at) FROM transcriptions WHERE app_bundle_id = a.bundle_id) AS last_used_at,
  (SELECT COUNT(*)        FROM transcriptions WHERE app_bundle_id = a.bundle_id) AS use_count,
  CASE WHEN p.bundle_id IS NULL THEN 0 ELSE 1 END AS is_persisted
FROM all_apps a
LEFT JOIN app_profiles p ON p.bundle_id = a.bundle_id
ORDER BY (last_used_at IS NULL) ASC, last_used_at DESC, a.bundle_id ASC
)sql";

// excluded is the row the conflict refused, so each column takes the new value, nulls included: an
// absent prompt_template clears a stored one.
constexpr std::string_view kUpsertProfile = R"sql(
INSERT INTO app_profiles
  (bundle_id, display_name, prompt_template, postprocess_mode,
   preferred_model, enabled, auto_apply_replacements, phonetic_match, code_case)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(bundle_id) DO UPDATE SET
  display_name = excluded.display_name,
  prompt_template = excluded.prompt_template,
  postprocess_mode = excluded.postprocess_mode,
  preferred_model = excluded.preferred_model,
  enabled = excluded.enabled,
  auto_apply_replacements = excluded.auto_apply_replacements,
  phonetic_match = excluded.phonetic_match,
  code_case = excluded.code_case
)sql";

OrderedJson optional_json(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

std::string default_code_case() { return "snake"; }

Result<std::optional<AppProfileRow>> get_app_profile(LearningDb& db, const std::string& bundle_id) {
  return db.with_connection([&](sql::Connection& connection) -> Result<std::optional<AppProfileRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto statement,
                             connection.prepare("SELECT bundle_id, display_name, prompt_template,\n"
                                                "postprocess_mode, preferred_model, enabled,\n"
                                                "auto_apply_replacements, phonetic_match, code_case\n"
                                                "FROM app_profiles WHERE bundle_id = ?1"));
    VELMORA_TRY(statement.bind_all(bundle_id));
    VELMORA_ASSIGN_OR_RETURN(const bool found, statement.step());
    // An id seen only in the history has no stored row and gives an empty optional, not an error.
    if (!found) return std::optional<AppProfileRow>{};
    VELMORA_ASSIGN_OR_RETURN(auto profile, read_stored_fields(statement));
    // last_used_at and use_count keep their defaults (absent and 0) here, unlike in the list.
    profile.is_persisted = true;
    return std::optional<AppProfileRow>{std::move(profile)};
  });
}

Result<std::vector<AppProfileRow>> all_app_profiles(LearningDb& db) {
  return db.with_connection([](sql::Connection& connection) -> Result<std::vector<AppProfileRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(kAllProfiles));
    return statement.collect(read_listed_profile);
  });
}

Result<void> upsert_app_profile(LearningDb& db, const AppProfileRow& profile) {
  // All checks run before the lock is taken, so a refused profile never reaches the database.
  if (!is_one_of(kPostprocessModes, profile.postprocess_mode))
    return fail("invalid postprocess_mode '{}'; expected one of {}", profile.postprocess_mode,
                list_literal(kPostprocessModes));
  if (!is_one_of(kCodeCases, profile.code_case))
    return fail("invalid code_case '{}'; expected one of {}", profile.code_case, list_literal(kCodeCases));
  // Only this test uses the trimmed text; the id is stored as given, so " x" and "x" are different
  // profiles.
  if (trim_white_space(profile.bundle_id).empty()) return fail("bundle_id is required");
  return db.with_connection([&](sql::Connection& connection) {
    // The arguments bind to ?1 through ?9 in kUpsertProfile's column order; reordering either one
    // breaks the match.
    return connection.execute(kUpsertProfile, profile.bundle_id, profile.display_name,
                              profile.prompt_template, profile.postprocess_mode, profile.preferred_model,
                              profile.enabled, profile.auto_apply_replacements, profile.phonetic_match,
                              profile.code_case);
  });
}

Result<void> remove_app_profile(LearningDb& db, const std::string& bundle_id) {
  return db.with_connection([&](sql::Connection& connection) {
    return connection.execute("DELETE FROM app_profiles WHERE bundle_id = ?1", bundle_id);
  });
}

OrderedJson page_json(const AppProfileRow& row) {
  OrderedJson json = OrderedJson::object();
  json["bundle_id"] = row.bundle_id;
  json["display_name"] = row.display_name;
  json["prompt_template"] = optional_json(row.prompt_template);
  json["postprocess_mode"] = row.postprocess_mode;
  json["preferred_model"] = optional_json(row.preferred_model);
  json["enabled"] = row.enabled;
  json["auto_apply_replacements"] = row.auto_apply_replacements;
  json["phonetic_match"] = row.phonetic_match;
  json["code_case"] = row.code_case;
  // Null for an application with no history.
  json["last_used_at"] = row.last_used_at ? OrderedJson(*row.last_used_at) : OrderedJson(nullptr);
  json["use_count"] = row.use_count;
  json["is_persisted"] = row.is_persisted;
  return json;
}

Result<AppProfileRow> app_profile_from_page(const Json& value) {
  VELMORA_ASSIGN_OR_RETURN(const auto reader, JsonFieldReader::of(value, "struct AppProfileRow"));
  AppProfileRow profile;
  VELMORA_ASSIGN_OR_RETURN(profile.bundle_id, reader.string("bundle_id"));
  VELMORA_ASSIGN_OR_RETURN(profile.display_name, reader.string("display_name"));
  VELMORA_ASSIGN_OR_RETURN(profile.prompt_template, reader.optional_string("prompt_template"));
  VELMORA_ASSIGN_OR_RETURN(profile.postprocess_mode, reader.string("postprocess_mode"));
  VELMORA_ASSIGN_OR_RETURN(profile.preferred_model, reader.optional_string("preferred_model"));
  VELMORA_ASSIGN_OR_RETURN(profile.enabled, reader.boolean("enabled"));
  // Fields added by later migrations may be missing from the page's object: the flags then keep
  // AppProfileRow's default true. Nothing is validated here; mode and code case are checked only
  // at upsert.
  if (reader.has("auto_apply_replacements")) {
    VELMORA_ASSIGN_OR_RETURN(profile.auto_apply_replacements, reader.boolean("auto_apply_replacements"));
  }
  if (reader.has("phonetic_match")) {
    VELMORA_ASSIGN_OR_RETURN(profile.phonetic_match, reader.boolean("phonetic_match"));
  }
  // Set before the has() check, so a missing key gives the same value as the column default.
  profile.code_case = default_code_case();
  if (reader.has("code_case")) {
    VELMORA_ASSIGN_OR_RETURN(profile.code_case, reader.string("code_case"));
  }
  VELMORA_ASSIGN_OR_RETURN(profile.last_used_at, reader.optional_i64("last_used_at"));
  // Read as given, though upsert_app_profile never stores them.
  VELMORA_ASSIGN_OR_RETURN(profile.use_count, reader.i64("use_count"));
  VELMORA_ASSIGN_OR_RETURN(profile.is_persisted, reader.boolean("is_persisted"));
  return profile;
}

}  // namespace velmora
