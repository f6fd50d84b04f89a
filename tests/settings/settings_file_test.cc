/*
 * Drives load_settings and persist_settings against a temporary folder, with FakeTokenProtector
 * standing in for token sealing. Log lines are captured through ScopedLogCapture, and ReplaceWatch
 * counts how often config.json is replaced. A table of load scenarios checks four things for each
 * one: the settings returned, the lines logged, the number of writes, and the file left behind.
 * Separate tests cover non-regular config files, missing folders, private creation modes, tokens
 * kept out of the file, failed writes that must leave the old file and folder unchanged, and how
 * data and key paths are derived from the user's folders.
 */
#include "settings/settings_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "base/log.h"
#include "settings/data_dir.h"
#include "settings/settings_json.h"
#include "test_helpers.h"

namespace velmora {
namespace {

using testing::FakeTokenProtector;
using testing::read_file;
using testing::ReplaceWatch;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

struct Logged {
  std::vector<std::string> out, err;
};

// The exact bytes persist_settings writes for `s` with the fake protector.
std::string file_text_of(Settings s, FakeTokenProtector& protector) {
  // s is a copy, so only the copy is sealed. The dereference needs protection to succeed, which is
  // why callers turn fail_protect off first.
  s.account.id_token = *protect_token(protector, s.account.id_token);
  s.account.refresh_token = *protect_token(protector, s.account.refresh_token);
  return settings_to_pretty_json(s);
}

// Sorted so the comparison does not depend on directory order. Comparing before and after shows no
// temporary file was left behind.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nothing: no config.json
  std::function<void(Settings&)> expect = [](Settings&) {};
  int writes = 0;
  std::vector<std::string> out = {};
  std::vector<std::string> err = {};
  bool protection_fails = false;
};

const std::string kMigrated = "[velmora] Migrated push_to_talk_hotkey: CmdOrCtrl+Shift+Enter -> CapsLock";

std::vector<LoadCase> load_cases() {
  FakeTokenProtector fake;
  // Sealed with a separate FakeTokenProtector. The "sealed token" case still expects it to open
  // with the fresh protector made in each scenario.
  const std::string sealed_id = *protect_token(fake, "id-secret");
  return {
      {"folder without file", std::nullopt},
      {"empty file", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"language\":\"de\"}"},
      {"invalid UTF-8", "{\"language\":\"d\xFF\"}"},
      {"not json", "language = de"},
      {"retired key beside a value of the wrong kind", R"({"engine":"x","language":5})"},
      {"values kept", R"({"language":"de","unknown":[1]})", [](Settings& s) { s.language = "de"; }},
      {"only a retired key", R"({"engine":"whisper"})", {}, 1},
      {"every retired key",
       R"({"groqApiKey":"k","llmCleanup":true,"ollamaUrl":"u","ollamaModel":"m",)"
       R"("ollamaTimeoutMs":5,"grammarCorrection":false,"grammarSkipAboveLogprob":-1.5,"language":"de"})",
       [](Settings& s) { s.language = "de"; }, 1},
      {"retired key nested or in another case", R"({"x":{"engine":1},"Engine":2})"},
      {"old push-to-talk value", R"({"pushToTalkHotkey":"CmdOrCtrl+Shift+Enter"})", {}, 1, {kMigrated}},
      {"old value in other forms or keys",
       R"({"pushToTalkHotkey":"CmdOrCtrl + Shift + Enter","toggleHotkey":"CmdOrCtrl+Shift+Enter",)"
       R"("fixupHotkey":"cmdorctrl+shift+enter"})",
       [](Settings& s) {
         // Only the exact "CmdOrCtrl+Shift+Enter" in pushToTalkHotkey is migrated. A spaced or
         // lower-case form, or the same value under another key, is loaded as it is and causes no
         // write.
         s.push_to_talk_hotkey = "CmdOrCtrl + Shift + Enter";
         s.toggle_hotkey = "CmdOrCtrl+Shift+Enter";
         s.fixup_hotkey = "cmdorctrl+shift+enter";
       }},
      {"old value and retired key: two writes",
       R"({"engine":"x","pushToTalkHotkey":"CmdOrCtrl+Shift+Enter"})",
       {},
       2,
       {kMigrated}},
      {"array form", R"(["usb"])", [](Settings& s) { s.microphone = "usb"; }},
      {"array form with the old value",
       R"(["usb","m","","t","CmdOrCtrl+Shift+Enter"])",
       [](Settings& s) {
         // Positional order is microphone, whisperModel, modelDir, toggleHotkey, pushToTalkHotkey.
         // The empty third element equals the default modelDir, and the fifth is the old value
         // that gets migrated.
         s.microphone = "usb";
         s.whisper_model = "m";
         s.toggle_hotkey = "t";
       },
       1,
       {kMigrated}},
      {"legacy plain tokens are read and sealed", R"({"idToken":"plain-id","refreshToken":"plain-refresh"})",
       [](Settings& s) {
         // Plain tokens are loaded as they are and cause one write, after which the file holds
         // them sealed.
         s.account.id_token = "plain-id";
         s.account.refresh_token = "plain-refresh";
       },
       1},
      {"sealed token", R"({"idToken":")" + sealed_id + R"("})",
       [](Settings& s) { s.account.id_token = "id-secret"; }},
      {"sealed token that cannot be opened",
       R"({"idToken":"velmora-protected:v1:AAAA","refreshToken":"velmora-protected:v1:!"})"},
      {"migration write fails",
       R"({"pushToTalkHotkey":"CmdOrCtrl+Shift+Enter","idToken":")" + sealed_id + R"("})",
       [](Settings& s) { s.account.id_token = "id-secret"; },
       0,
       {},
       {"[velmora] Failed to migrate push_to_talk_hotkey to CapsLock: protection refused"},
       true},
      {"retired-key write fails",
       R"({"engine":"x","idToken":")" + sealed_id + R"("})",
       [](Settings& s) { s.account.id_token = "id-secret"; },
       0,
       {},
       {"[velmora] Failed to scrub legacy keys from config: protection refused"},
       true},
  };
}

// Each scenario gets its own folder, protector and watch. The capture is scoped so that it stops
// before the assertions run.
TEST(LoadSettings, Scenarios) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path config = temp.path() / "config.json";
    if (c.file) write_file(config, *c.file);
    FakeTokenProtector protector;
    protector.fail_protect = c.protection_fails;
    Logged logged;
    ReplaceWatch watch(temp.path());
    Settings loaded;
    {
      ScopedLogCapture capture([&](LogStream stream, std::string_view line) {
        (stream == LogStream::Out ? logged.out : logged.err).emplace_back(line);
      });
      loaded = load_settings(temp.path(), protector);
    }
    Settings expected = default_settings();
    if (c.expect) c.expect(expected);
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(logged.out, c.out);
    EXPECT_EQ(logged.err, c.err);
    // Cases whose file cannot be read (empty, byte-order mark, invalid UTF-8, not JSON, wrong
    // kind) expect zero writes, so a bad file is never overwritten with defaults.
    EXPECT_EQ(watch.count("config.json"), c.writes);
    if (c.writes > 0) {
      // file_text_of must seal the expected tokens, which the failing fake would refuse.
      protector.fail_protect = false;
      EXPECT_EQ(read_file(config), file_text_of(expected, protector));
    } else if (c.file) {
      EXPECT_EQ(read_file(config), *c.file);
    } else {
      EXPECT_FALSE(fs::exists(config));
    }
  }
}

// A config.json that is no regular file is refused without waiting on it
// (a named pipe blocks an open until a writer comes; a device never ends), is
// named in the log, and is left where it is.
TEST(LoadSettings, ANonRegularFileIsRefusedAtOnceNamedAndKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& config)> make;
    std::string kind;
    fs::file_type type;
  };
  // The device case is a symlink to /dev/zero. fs::status follows the link, so the expected type
  // is character.
  const Case cases[] = {
      {"named pipe", [](const fs::path& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); },
       "a named pipe", fs::file_type::fifo},
      {"endless device", [](const fs::path& config) { fs::create_symlink("/dev/zero", config); }, "a device",
       fs::file_type::character},
      {"socket",
       [](const fs::path& config) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path has a fixed size, and the path plus its terminating NUL must fit. An ASSERT
         // here returns only from this lambda.
         ASSERT_LT(config.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, config.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "a socket", fs::file_type::socket},
      {"folder",
       [](const fs::path& config) {
         // A file inside the folder lets the test see that the folder was not emptied or replaced.
         fs::create_directory(config);
         write_file(config / "inside", "kept");
       },
       "a folder", fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path config = temp.path() / "config.json";
    c.make(config);
    FakeTokenProtector protector;
    Logged logged;
    Settings loaded;
    {
      ScopedLogCapture capture([&](LogStream stream, std::string_view line) {
        (stream == LogStream::Out ? logged.out : logged.err).emplace_back(line);
      });
      loaded = load_settings(temp.path(), protector);
    }
    EXPECT_EQ(loaded, default_settings());
    EXPECT_TRUE(logged.out.empty());
    EXPECT_EQ(logged.err,
              std::vector<std::string>{fmt::format(
                  "[velmora] WARNING: {} is {}, not a settings file: starting with the default settings, "
                  "and leaving it as it is",
                  config.string(), c.kind)});
    // The entry keeps its kind after the load, so nothing was removed or written over it.
    EXPECT_EQ(fs::status(config).type(), c.type);
  }
}

TEST(LoadSettings, MissingFolderGivesDefaultsAndCreatesNothing) {
  TempDir temp;
  FakeTokenProtector protector;
  const fs::path folder = temp.path() / "absent" / "com.velmora.app";
  EXPECT_EQ(load_settings(folder, protector), default_settings());
  // Loading never creates folders, not even the missing parent.
  EXPECT_FALSE(fs::exists(temp.path() / "absent"));
}

// Persisting creates the missing parent folders. The asserts check the final folder at 0700 and
// config.json at 0600.
TEST(PersistSettings, FirstWriteCreatesPrivateFolderAndFile) {
  TempDir temp;
  FakeTokenProtector protector;
  const fs::path folder = temp.path() / "share" / "com.velmora.app";
  Settings s = default_settings();
  s.language = "de";
  ASSERT_TRUE(persist_settings(s, folder, protector));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(folder / "config.json"), settings_to_pretty_json(s));
  // config.json is the only entry, so no temporary file remains after a successful write.
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"config.json"});
  EXPECT_EQ(load_settings(folder, protector), s);
}

// Both a fake and a real AES-GCM protector must keep token text, including its leading fragment,
// out of the file, and the loaded settings must match. The key filled with 7s keeps the run
// repeatable.
TEST(PersistSettings, TokensNeverAppearInTheFile) {
  TempDir temp;
  Settings s = default_settings();
  s.account.id_token = "eyQaoUjfSbNXDvK3KjS7.id-token-secret";
  s.account.refresh_token = "1//refresh-token-secret";
  s.account.google_sub = "1234";

  std::vector<std::pair<std::string, std::shared_ptr<TokenProtector>>> protectors;
  protectors.emplace_back("fake", std::make_shared<FakeTokenProtector>());
  TokenKey key{};
  key.fill(7);
  protectors.emplace_back("aes-gcm", make_aes_gcm_protector({key}));
  for (const auto& [name, protector] : protectors) {
    SCOPED_TRACE(name);
    const fs::path folder = temp.path() / name;
    ASSERT_TRUE(persist_settings(s, folder, *protector));
    const std::string text = read_file(folder / "config.json");
    for (std::string_view secret : {"id-token-secret", "eyQaoUjfSbNXDvK3KjS7", "refresh-token-secret"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("\"idToken\": \"velmora-protected:v1:"), std::string::npos);
    EXPECT_EQ(load_settings(folder, *protector), s);
  }
}

struct FailedPersist {
  std::string name;
  std::function<void(const fs::path& folder, FakeTokenProtector&)> break_it;
  std::string error;
};

// Each case first writes a good old file, then breaks one thing and persists a changed record. The
// 4096-character prompt makes the new text larger than the 64-byte limit in the disk-full case.
TEST(PersistSettings, FailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const FailedPersist cases[] = {
      {"directory where config.json belongs",
       [](const fs::path& folder, FakeTokenProtector&) {
         fs::remove(folder / "config.json");
         fs::create_directory(folder / "config.json");
         write_file(folder / "config.json" / "inside", "kept");
       },
       "Is a directory (os error 21)"},
      {"tokens cannot be protected", [](const fs::path&, FakeTokenProtector& p) { p.fail_protect = true; },
       "protection refused"},
      {"disk full half-way",
       [](const fs::path&, FakeTokenProtector&) {
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit small{64, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    FakeTokenProtector protector;
    Settings old_record = default_settings();
    old_record.account.id_token = "old-token";
    ASSERT_TRUE(persist_settings(old_record, temp.path(), protector));
    const auto before = folder_entries(temp.path());
    const std::string old_text = read_file(temp.path() / "config.json");

    Settings next = old_record;
    next.account.id_token = "new-token";
    next.initial_prompt = std::string(4096, 'p');
    c.break_it(temp.path(), protector);
    const auto written = persist_settings(next, temp.path(), protector);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    // Restored before any ASSERT, because an early return would leave the limit in force.
    setrlimit(RLIMIT_FSIZE, &unlimited);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    // The same entries as before: no temporary file is left, whichever step failed.
    EXPECT_EQ(folder_entries(temp.path()), before);
    if (fs::is_directory(temp.path() / "config.json")) {
      EXPECT_EQ(read_file(temp.path() / "config.json" / "inside"), "kept");
    } else {
      EXPECT_EQ(read_file(temp.path() / "config.json"), old_text);
      // The old tokens were sealed while protection worked, so turning it back on lets the load
      // open them and compare with old_record.
      protector.fail_protect = false;
      EXPECT_EQ(load_settings(temp.path(), protector), old_record);
    }
  }
}

TEST(PersistSettings, FolderThatIsAFileIsAnError) {
  TempDir temp;
  FakeTokenProtector protector;
  write_file(temp.path() / "com.velmora.app", "x");
  // A regular file where the folder belongs makes the write fail with ENOTDIR, and the file's
  // content stays "x".
  const auto written = persist_settings(default_settings(), temp.path() / "com.velmora.app", protector);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(temp.path() / "com.velmora.app"), "x");
}

// The list holds the data folder and the key file. With a home it also holds "velmora" under the
// data and cache folders. A relative cache value ("relative/cache") falls back to home/.cache.
// With no home, only the two "./" paths are returned.
TEST(DataDir, PrivatePathsAreVelmorasOwnAndWhatTheWebEngineKeptBefore) {
  const struct {
    UserDirs dirs;
    std::vector<std::string> paths;
  } cases[] = {
      {{"/x/data", "/x/config", "/home/u", "/x/cache"},
       {"/x/data/com.velmora.app", "/x/config/com.velmora.app.token-key", "/x/data/velmora",
        "/x/cache/velmora"}},
      {{std::nullopt, std::nullopt, "/home/u", "relative/cache"},
       {"/home/u/.local/share/com.velmora.app", "/home/u/.config/com.velmora.app.token-key",
        "/home/u/.local/share/velmora", "/home/u/.cache/velmora"}},
      // Without a home nothing named after the program is touched in the current folder.
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {"./com.velmora.app", "./com.velmora.app.token-key"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& path : private_paths_for(c.dirs)) paths.push_back(path.string());
    EXPECT_EQ(paths, c.paths);
  }
}

// The first field gives the data folder, the second the key file's folder and the third home. An
// unset, empty or relative first or second value falls back under home. With no home at all, both
// paths are relative to the current folder.
TEST(DataDir, FollowsTheUsersFolders) {
  const struct {
    UserDirs dirs;
    std::string data_dir, key_file;
  } cases[] = {
      {{"/x/data", "/x/config", "/home/u"}, "/x/data/com.velmora.app", "/x/config/com.velmora.app.token-key"},
      {{std::nullopt, std::nullopt, "/home/u"},
       "/home/u/.local/share/com.velmora.app",
       "/home/u/.config/com.velmora.app.token-key"},
      {{"", "", "/home/u"},
       "/home/u/.local/share/com.velmora.app",
       "/home/u/.config/com.velmora.app.token-key"},
      {{"relative/data", "relative", "/home/u"},
       "/home/u/.local/share/com.velmora.app",
       "/home/u/.config/com.velmora.app.token-key"},
      {{std::nullopt, std::nullopt, std::nullopt}, "./com.velmora.app", "./com.velmora.app.token-key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_dir_for(c.dirs).string(), c.data_dir);
    EXPECT_EQ(token_key_file_for(c.dirs).string(), c.key_file);
  }
}

}  // namespace
}  // namespace velmora
