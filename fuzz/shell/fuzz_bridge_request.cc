// Any message a page could post: read it as the shell does, never a crash, and
// a command call that survives being written again as the page writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = bridge::parse_request(text);
  if (const auto* refused = std::get_if<bridge::ParseError>(&request)) {
    if (refused->id) (void)bridge::reply_script(*refused->id, Error{refused->message});
    return 0;
  }
  const auto* invoke = std::get_if<bridge::Invoke>(&std::get<bridge::Request>(request));
  if (invoke == nullptr) return 0;
  const Json again = {{"kind", "invoke"}, {"name", invoke->name}, {"args", invoke->args}, {"id", invoke->id}};
  const auto reread = bridge::parse_request(json_dump(again));
  const auto* request_again = std::get_if<bridge::Request>(&reread);
  const auto* invoke_again = request_again ? std::get_if<bridge::Invoke>(request_again) : nullptr;
  // What was read is valid UTF-8 without repeated keys, so it reads back unchanged.
  if (invoke_again == nullptr || invoke_again->id != invoke->id || invoke_again->name != invoke->name ||
      invoke_again->args != invoke->args)
    std::abort();
  (void)bridge::reply_script(invoke->id, OrderedJson(invoke->name));
  return 0;
}
