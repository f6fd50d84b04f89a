// One call of a back-end command from a page, as the window shell delivers it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

// The page sends a JSON object; the shell also allows raw bytes, which no page
// of ours sends.
using CommandPayload = std::variant<Json, std::vector<std::uint8_t>>;

// A command's answer: JSON that keeps the key order it was built in (records
// go to the page in their field order), or an error text.
using CommandAnswer = Result<OrderedJson>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  // Called once, from any thread: a JSON answer (null for success without a
  // value) or an error text.
  std::function<void(CommandAnswer)> respond;
};

}  // namespace velmora
