// The modes of velmora's own files: created private whatever the umask, and
// narrowed at start-up when an older version left them open to others.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "base/log.h"
#include "settings/data_dir.h"
#include "settings/file_ops.h"
#include "test_helpers.h"

namespace velmora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// Uses lstat, so a symlink's own mode is read and not its target's; the 07777 mask drops the
// file-type bits and keeps the permission, setuid, setgid and sticky bits. A failed lstat records
// a test failure and returns 0 from the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs the test body under the common umask 022, as a desktop session does.
class PrivateFilesTest : public ::testing::Test {
 protected:
  // umask is process-wide, so it is set here and restored in the destructor. Under 022 a plain
  // create gives 0644 files and 0755 folders, so the 0600/0700 results below show the helpers do
  // not follow the umask.
  PrivateFilesTest() : m_previous(::umask(022)) {}
  ~PrivateFilesTest() override { ::umask(m_previous); }
  TempDir temp;

 private:
  mode_t m_previous;
};

// create_private_folder also creates the missing parent "share" with 0700. create_private_file
// makes an empty file. write_private_file and replace_file both end with 0600.
TEST_F(PrivateFilesTest, CreatedFoldersAndFilesAreOwnerOnly) {
  const fs::path folder = temp.path() / "share" / "com.velmora.app";
  ASSERT_TRUE(create_private_folder(folder));
  EXPECT_EQ(mode_of(temp.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);

  ASSERT_TRUE(create_private_file(folder / "new.sqlite"));
  EXPECT_EQ(mode_of(folder / "new.sqlite"), 0600u);
  EXPECT_EQ(fs::file_size(folder / "new.sqlite"), 0u);

  ASSERT_TRUE(write_private_file(folder / "clip.wav", "RIFF"));
  EXPECT_EQ(mode_of(folder / "clip.wav"), 0600u);
  EXPECT_EQ(read_file(folder / "clip.wav"), "RIFF");

  ASSERT_TRUE(replace_file(folder / "config.json", "{}"));
  EXPECT_EQ(mode_of(folder / "config.json"), 0600u);
}

// An existing file is not truncated by create_private_file: its content "kept" survives.
TEST_F(PrivateFilesTest, ExistingFilesKeepTheirContentOrAreReplacedPrivate) {
  write_file(temp.path() / "old.sqlite", "kept");
  ::chmod((temp.path() / "old.sqlite").c_str(), 0644);
  ASSERT_TRUE(create_private_file(temp.path() / "old.sqlite"));
  EXPECT_EQ(read_file(temp.path() / "old.sqlite"), "kept");
  // An existing directory is left for the one who opens it to report.
  fs::create_directory(temp.path() / "dir.sqlite");
  EXPECT_TRUE(create_private_file(temp.path() / "dir.sqlite"));
  EXPECT_TRUE(fs::is_directory(temp.path() / "dir.sqlite"));

  // The old content is longer than "new", so reading back exactly "new" shows that no tail of the
  // old bytes remains.
  write_file(temp.path() / "clip.wav", "a longer old content");
  ::chmod((temp.path() / "clip.wav").c_str(), 0644);
  // Replacing a 0644 file also narrows it to 0600.
  ASSERT_TRUE(write_private_file(temp.path() / "clip.wav", "new"));
  EXPECT_EQ(read_file(temp.path() / "clip.wav"), "new");
  EXPECT_EQ(mode_of(temp.path() / "clip.wav"), 0600u);
}

// In each case the write fails and no regular file is left at the target. This includes a file
// that existed before: after a failed replacement it is gone, not kept.
TEST_F(PrivateFilesTest, FailedPrivateWriteLeavesNoFileBehind) {
  const struct {
    const char* name;
    bool file_before;  // a file of that name exists already
    bool folder_in_the_way;
    std::string error;
  } cases[] = {
      {"a folder where the file belongs", false, true, "Is a directory (os error 21)"},
      {"disk full half-way, new file", false, false, "File too large (os error 27)"},
      {"disk full half-way, replacing a file", true, false, "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "1.wav";
    if (c.file_before) write_file(target, "old");
    if (c.folder_in_the_way) fs::create_directories(target / "inside");
    // The 64-byte file-size limit makes a write past it fail with EFBIG. Ignoring SIGXFSZ makes
    // the write return that error instead of the signal ending the process. The setting stays for
    // the rest of the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{64, RLIM_INFINITY};
    // The folder case needs no size limit; it fails on the directory already at the target.
    if (!c.folder_in_the_way) setrlimit(RLIMIT_FSIZE, &small);
    const auto written = write_private_file(target, std::string(4096, 'x'));
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    // The limit is lifted before the assertions, because a failing ASSERT returns at once and
    // would leave later cases limited to 64 bytes.
    setrlimit(RLIMIT_FSIZE, &unlimited);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    if (c.folder_in_the_way) {
      EXPECT_TRUE(fs::is_directory(target / "inside"));
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

struct Logged {
  std::vector<std::string> out, err;
};

// The capture lives only for the call, so lines are collected into the returned Logged and capture
// ends before returning.
Logged make_private_logged(const fs::path& data_dir, const fs::path& key_file) {
  Logged logged;
  ScopedLogCapture capture([&](LogStream stream, std::string_view line) {
    (stream == LogStream::Out ? logged.out : logged.err).emplace_back(line);
  });
  make_data_files_private({data_dir, key_file});
  return logged;
}

TEST_F(PrivateFilesTest, StartUpNarrowsWhatAnOlderVersionLeftOpenAndLogsOnce) {
  // A profile as an older build left it under umask 022.
  const fs::path data = temp.path() / "com.velmora.app";
  const fs::path key_file = temp.path() / "com.velmora.app.token-key";
  const fs::path outside = temp.path() / "shared.txt";
  fs::create_directories(data / "audio");
  const struct {
    fs::path path;
    mode_t before, after;
  } entries[] = {
      {data, 0755, 0700},
      {data / "audio", 0755, 0700},
      {data / "config.json", 0644, 0600},
      {data / "velmora.sqlite", 0644, 0600},
      {data / "velmora.sqlite-wal", 0644, 0600},
      {data / "velmora.sqlite-shm", 0664, 0600},
      {data / "audio" / "1760000000000.wav", 0644, 0600},
      {data / "already-private.json", 0600, 0600},
      {data / "read-only.json", 0400, 0400},
      {key_file, 0644, 0600},
      {outside, 0644, 0644},  // reached only through a link in the folder
  };
  // data and audio already exist from create_directories and are only chmodded; the other entries
  // are created as one-byte files first.
  for (const auto& e : entries) {
    if (!fs::exists(e.path)) write_file(e.path, "x");
    ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0);
  }
  fs::create_symlink(outside, data / "link-to-shared");

  const Logged first = make_private_logged(data, key_file);
  // 0400 and 0600 stay as they are, since no one but the owner has access. "shared.txt" keeps 0644
  // because the link to it is not followed. The 8 in the message counts the entries whose mode
  // changed.
  for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;
  EXPECT_EQ(first.out,
            std::vector<std::string>{
                "[velmora] Restricted 8 data files and folders that others could read to their owner"});
  EXPECT_TRUE(first.err.empty());

  // A second run finds nothing open to others, so it logs nothing.
  const Logged second = make_private_logged(data, key_file);
  EXPECT_TRUE(second.out.empty());
  EXPECT_TRUE(second.err.empty());
}

TEST_F(PrivateFilesTest, StartUpCreatesNothingWhenThereIsNoProfile) {
  const fs::path data = temp.path() / "share" / "com.velmora.app";
  const fs::path key_file = temp.path() / "config" / "com.velmora.app.token-key";
  const Logged logged = make_private_logged(data, key_file);
  EXPECT_TRUE(logged.out.empty());
  EXPECT_TRUE(logged.err.empty());
  // Neither the data folder nor the key file's folder is created when neither exists.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace velmora
