// How the command bodies turn their results into the dispatcher's answers:
// records and lists in their page forms, null for success without a value,
// error texts unchanged.
#pragma once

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
