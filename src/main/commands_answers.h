// How the command bodies turn their results into the dispatcher's answers:
// records and lists in their page forms, null for success without a value,
// error texts unchanged.
#pragma once

#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/page_json.h"

namespace velmora {

inline Json to_answer(const OrderedJson& value) { return Json(value); }

inline Result<Json> null_answer(Result<void> done) {
  if (!done) return std::move(done).take_error();
  return Json();
}

template <typename T>
Result<Json> record_answer(Result<T> record) {
  if (!record) return std::move(record).take_error();
  return to_answer(page_json(*record));
}

template <typename Row>
Result<Json> list_answer(Result<std::vector<Row>> rows) {
  if (!rows) return std::move(rows).take_error();
  return to_answer(page_json_list(*rows));
}

}  // namespace velmora
