// Text-expansion snippets: listing, saving with trigger normalisation and
// duplicate checks, removal, and the page's JSON forms.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/learning_db.h"
#include "db/snippet_row.h"

namespace velmora {

// Every snippet, by trigger without regard to ASCII letter case.
Result<std::vector<SnippetRow>> all_snippets(LearningDb& db);

// Inserts (id below 1) or updates the snippet and returns its id. The trigger
// is stored trimmed and lower-cased; `now` becomes created_at of a new row.
Result<std::int64_t> upsert_snippet(LearningDb& db, const SnippetRow& snippet, std::int64_t now);

// A missing id is no error.
Result<void> remove_snippet(LearningDb& db, std::int64_t id);

OrderedJson page_json(const SnippetRow& row);

// Reads the `snippet` argument of the page: "trigger", "expansion" and
// "is_dynamic" required, "id" and "created_at" 0 when left out.
Result<SnippetRow> snippet_row_from_page(const Json& value);

}  // namespace velmora
