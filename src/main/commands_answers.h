// How the command bodies turn their results into the dispatcher's answers:
// records and lists in their page forms, null for success without a value,
// error texts unchanged. The page check reads each command's answer type from
// the helper it answers with (web/test/page-types.mjs), so a command answers
// through one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/page_json.h"
#include "shell/command_call.h"

namespace velmora {

inline CommandAnswer null_answer(Result<void> done) {
  VELMORA_TRY(done);
  return OrderedJson();
}

inline CommandAnswer text_answer(std::string text) { return OrderedJson(std::move(text)); }
inline CommandAnswer optional_text_answer(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson();
}
inline CommandAnswer number_answer(std::int64_t number) { return OrderedJson(number); }
inline CommandAnswer flag_answer(bool flag) { return OrderedJson(flag); }

template <typename T>
CommandAnswer record_answer(Result<T> record) {
  VELMORA_TRY(record);
  return page_json(*record);
}

template <typename Row>
CommandAnswer list_answer(Result<std::vector<Row>> rows) {
  VELMORA_TRY(rows);
  return page_json_list(*rows);
}

}  // namespace velmora
