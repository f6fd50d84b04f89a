// A page's save_snippet and save_app_profile arguments, read as the program
// reads them (the shell's bridge, then the dispatcher's argument reader):
// never a crash, and a record that reads back from its own JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/profiles.h"
#include "db/snippets.h"
#include "shell/bridge.h"
#include "shell/command_args.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view args(reinterpret_cast<const char*>(data), size);
  const std::string message =
      R"({"kind":"invoke","name":"save_snippet","args":)" + std::string(args) + R"(,"id":1})";
  const auto request = bridge::parse_request(message);
  const auto* parsed = std::get_if<bridge::Request>(&request);
  const auto* invoke = parsed ? std::get_if<bridge::Invoke>(parsed) : nullptr;
  if (invoke == nullptr || !invoke->args.is_object()) return 0;
  const CommandPayload payload = invoke->args;
  const std::string snippet_command = "save_snippet";
  const std::string profile_command = "save_app_profile";
  for (const auto& [key, value] : invoke->args.items()) {
    if (auto snippet = CommandArgs(snippet_command, payload).record<SnippetRow>(key, snippet_row_from_page)) {
      auto again = snippet_row_from_page(Json::parse(json_dump(page_json(*snippet))));
      if (!again || !(*again == *snippet)) std::abort();
    }
    if (auto profile =
            CommandArgs(profile_command, payload).record<AppProfileRow>(key, app_profile_from_page)) {
      auto again = app_profile_from_page(Json::parse(json_dump(page_json(*profile))));
      if (!again || !(*again == *profile)) std::abort();
    }
  }
  return 0;
}
