// JSON forms of database records as the pages receive them: compact objects
// with snake_case keys in field order, absent optional values as null.
#pragma once

#include <vector>

#include "base/json.h"

namespace velmora {

// A list of records as a JSON array, each written by its own page_json().
template <typename Row>
OrderedJson page_json_list(const std::vector<Row>& rows) {
  OrderedJson list = OrderedJson::array();
  for (const auto& row : rows) list.push_back(page_json(row));
  return list;
}

}  // namespace velmora
