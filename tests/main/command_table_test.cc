// The command table against the pages that call it: no page calls a command
// that does not exist, and no command is registered that nothing calls; and
// the page tests' readings of the C++ against what the program holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "commands_fixture.h"
#include "settings/settings.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

TEST(CommandRegistration, ATakenNameIsRefusedLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same name twice: sync then sync, async then sync, sync then async.
  const struct { bool first_async, second_async; } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          testing::ManualRuntime runtime;
          Dispatcher dispatcher(runtime);
          for (const bool async : {c.first_async, c.second_async}) {
            if (async)
              dispatcher.add_async("download_model", [](CommandCall) {});
            else
              dispatcher.add_sync("download_model",
                                  [](const CommandArgs&) -> CommandAnswer { return OrderedJson(); });
          }
        },
        "command download_model is registered twice");
  }
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page sources' text, file by file.
std::map<std::string, std::string> page_sources() {
  std::map<std::string, std::string> sources;
  const std::filesystem::path web = VELMORA_WEB_DIR;
  std::vector<std::filesystem::path> files = {web / "index.html"};
  for (const auto& entry : std::filesystem::directory_iterator(web / "src")) files.push_back(entry.path());
  for (const auto& file : files) {
    const auto ext = file.extension();
    if (ext != ".js" && ext != ".html") continue;
    sources[file.filename().string()] = file_text(file);
  }
  return sources;
}

TEST(CommandTable, MatchesWhatThePagesCall) {
  // Commands that only the command table names, none of this program's pages.
  const std::map<std::string, std::string> uncalled = {
      {"get_recording_state", "the recorder's state for a page; pages follow the recording-state event"},
      {"open_external", "opening a web or mail address; no page of this build links out"},
      {"start_fixup", "the fix-up lookup without its window; the shortcut is the way in"},
      {"copy_unpasted_text", "a toast's button; the back end names it in the toast it sends"},
      {"retry_dictation", "a toast's button; the back end names it in the toast it sends"},
  };

  testing::CommandsRig rig;
  const auto names = rig.dispatcher.command_names();
  const std::set<std::string> registered(names.begin(), names.end());
  ASSERT_FALSE(registered.empty());

  const auto sources = page_sources();
  ASSERT_TRUE(sources.contains("main.js"));
  const std::regex invoke_call(R"(\binvoke\(\s*['"]([^'"]*)['"])");
  const std::regex quoted_name(R"(['"]([a-z][a-z0-9_]*)['"])");
  std::set<std::string> named_by_pages;
  for (const auto& [file, text] : sources) {
    for (std::sregex_iterator it(text.begin(), text.end(), invoke_call), end; it != end; ++it)
      EXPECT_TRUE(registered.contains((*it)[1].str()))
          << file << " calls " << (*it)[1] << ", no such command";
    // Pages also hand a command's name to a helper that invokes it.
    for (std::sregex_iterator it(text.begin(), text.end(), quoted_name), end; it != end; ++it)
      named_by_pages.insert((*it)[1].str());
  }

  for (const auto& name : registered) {
    if (uncalled.contains(name)) {
      EXPECT_FALSE(named_by_pages.contains(name)) << name << " is called by a page: take it off the list";
    } else {
      EXPECT_TRUE(named_by_pages.contains(name)) << name << " is registered but no page calls it";
    }
  }
  for (const auto& [name, reason] : uncalled)
    EXPECT_TRUE(registered.contains(name)) << name << " is listed as uncalled but is not registered";
}

// The page tests' fake shell answers only the commands it reads from the
// section files' text (web/test/commands.mjs); that reading, with the very
// patterns it uses (JavaScript's regular expressions are std::regex's default
// grammar), must find exactly what the program registers.
TEST(CommandTable, PageTestsReadEveryName) {
  const std::filesystem::path web = VELMORA_WEB_DIR;
  const std::string reader = file_text(web / "test" / "commands.mjs");
  const auto pattern = [&](const std::string& name) {
    std::smatch found;
    const std::regex literal("const " + name + R"( = /(.+)/g?;)");
    EXPECT_TRUE(std::regex_search(reader, found, literal)) << "commands.mjs has no " << name;
    return std::regex(found.empty() ? "$^" : found[1].str());
  };
  const std::regex section_file = pattern("SECTION_FILE");
  const std::regex registration = pattern("REGISTRATION");

  std::set<std::string> read;
  for (const auto& entry : std::filesystem::directory_iterator(web.parent_path() / "src" / "main")) {
    if (!std::regex_search(entry.path().filename().string(), section_file)) continue;
    const std::string body = file_text(entry.path());
    for (std::sregex_iterator it(body.begin(), body.end(), registration), end; it != end; ++it)
      read.insert((*it)[1].str());
  }

  testing::CommandsRig rig;
  const auto names = rig.dispatcher.command_names();
  EXPECT_EQ(read, std::set<std::string>(names.begin(), names.end()));
}

// The page check types the settings record from settings_fields()'s rows as
// web/test/page-types.mjs reads them from their source; that reading, with its
// very pattern, must find every field, in order and of its kind.
TEST(SettingsRecord, PageTypesReadEveryKey) {
  const std::filesystem::path web = VELMORA_WEB_DIR;
  const std::string reader = file_text(web / "test" / "page-types.mjs");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(reader, found, std::regex(R"(const SETTINGS_ROW = /(.+)/g;)")))
      << "page-types.mjs has no SETTINGS_ROW";
  const std::regex row(found[1].str());

  const std::string body = file_text(web.parent_path() / "src" / "settings" / "settings.cc");
  std::vector<std::pair<std::string, std::string>> read;
  for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
    read.emplace_back((*it)[1].str(), (*it)[2].str());

  // The kinds' names in the C++ source, in SettingsFieldKind's order.
  constexpr const char* kKindNames[] = {"Text", "Flag", "U32", "I64"};
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : settings_fields())
    fields.emplace_back(std::string(field.key), kKindNames[static_cast<int>(field.kind)]);
  EXPECT_EQ(read, fields);
}

}  // namespace
}  // namespace velmora
