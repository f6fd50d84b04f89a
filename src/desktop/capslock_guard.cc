#include "desktop/capslock_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora {

namespace {

using namespace std::chrono_literals;

// A watchdog built with sanitizers takes a moment to start on a busy machine.
constexpr auto kStartLimit = 5s;
// It ends at once when told or when the channel closes; this only bounds a hung one.
constexpr auto kEndLimit = 2s;

// Until the child has been reaped, a pid that is ours to wait for.
bool reaped(pid_t pid, int options) {
  for (;;) {
    const pid_t answer = ::waitpid(pid, nullptr, options);
    if (answer == pid) return true;
    if (answer < 0 && errno == EINTR) continue;
    // ECHILD: someone else reaped it; nothing is left to wait for.
    return answer < 0;
  }
}

// The child's attributes: its own process group (a signal to velmora's group,
// such as a terminal's Ctrl+C, is velmora's to handle), no blocked signals and
// default dispositions whatever velmora set for itself.
struct SpawnAttributes {
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  posix_spawnattr_t attr;
};

// The channel becomes the child's standard input, and every other descriptor
// of velmora beyond the standard three is closed in the child.
struct SpawnFiles {
  explicit SpawnFiles(int channel) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  ~SpawnFiles() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

}  // namespace

std::string capslock_guard_program() {
  constexpr const char* kName = "velmora-capslock-guard";
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string beside = error ? std::string() : (self.parent_path() / kName).string();
#ifdef VELMORA_CAPSLOCK_GUARD
  // Test programs run from elsewhere in the build tree.
  if (beside.empty() || ::access(beside.c_str(), X_OK) != 0) return VELMORA_CAPSLOCK_GUARD;
#endif
  return beside;
}

Result<std::unique_ptr<CapsLockGuard>> CapsLockGuard::start(const std::string& program,
                                                            const std::string& display_name, KeyCode key,
                                                            const KeyActions& saved,
                                                            const std::string& owner) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail("cannot create the watchdog's channel: {}", std::strerror(errno));
  std::vector<std::string> args = {
      program, display_name, std::to_string(key), encode_key_actions(saved), std::to_string(::getpid()),
      owner};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned = 0;
  {
    SpawnAttributes attributes;
    SpawnFiles files(ends[1]);
    spawned = ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attr, argv.data(), environ);
  }
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return fail("cannot start {}: {}", program, std::strerror(spawned));
  }
  std::unique_ptr<CapsLockGuard> guard(new CapsLockGuard(pid, ends[0]));

  pollfd ready{ends[0], POLLIN, 0};
  int polled = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  do {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (polled < 0 && errno == EINTR);
  char answer = 0;
  if (polled <= 0 || ::recv(ends[0], &answer, 1, 0) != 1 || answer != kGuardReady) {
    // Dismissed: it may not have seen the server yet, and must not act on it.
    guard->dismiss();
    return fail("the watchdog {} did not start", program);
  }
  return guard;
}

CapsLockGuard::~CapsLockGuard() {
  close_channel();
  reap();
}

void CapsLockGuard::dismiss() {
  if (m_channel >= 0) (void)!::send(m_channel, &kGuardDismissed, 1, MSG_NOSIGNAL);
  close_channel();
  reap();
}

void CapsLockGuard::close_channel() {
  if (m_channel >= 0) ::close(m_channel);
  m_channel = -1;
}

void CapsLockGuard::reap() {
  if (m_pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  while (!reaped(m_pid, WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(m_pid, SIGKILL);
      reaped(m_pid, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  m_pid = -1;
}

}  // namespace velmora
