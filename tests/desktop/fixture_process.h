// Runs the entry fixture (or any program) with pipes to its standard input and
// output, for tests under scripts/with-x11.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Passed to posix_spawn, so the child inherits the test's environment.
extern char** environ;

namespace velmora::test {

// Owns a spawned child and the two pipe ends to it. Construction starts the child, and destruction
// ends it.
class FixtureProcess {
 public:
  explicit FixtureProcess(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    // On failure the object keeps pid -1 and no descriptors. send then writes to -1 and next_line
    // finds nothing.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the dup2 copies on 0 and 1 are not. The child therefore
    // keeps only standard input and output, and the extra pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // argv[0] is used as a path as given, with no PATH search.
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's copies of the child's ends lets the child see end of input once m_in
    // closes, and lets this side see end of file when the child exits.
    close(to_child[0]);
    close(from_child[1]);
    m_in = to_child[1];
    m_out = from_child[0];
  }

  ~FixtureProcess() {
    // Standard input is closed before the signal, so a child that reads until end of input can
    // also stop on its own.
    if (m_in >= 0) close(m_in);
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      // Reaps the child, so no zombie outlives the object.
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }

  pid_t pid() const { return m_pid; }

  // The result of write is ignored; a lost line shows up as a missing answer in next_line.
  void send(const std::string& line) {
    const std::string data = line + "\n";
    (void)!write(m_in, data.data(), data.size());
  }

  // The next line, or none when nothing came within `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines already buffered are returned before anything new is read.
      if (auto end = m_buffer.find('\n'); end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{m_out, POLLIN, 0};
      // On a timeout or interrupt, the loop goes back to the deadline check above.
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(m_out, chunk, sizeof chunk);
      // End of file or a read error ends the wait, leaving any partial line in the buffer.
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Skips lines until one equals `line`; false when it never comes.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers all the skipped lines, not each line separately.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = next_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!next) return false;
      if (*next == line) return true;
    }
    return false;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

// Runs a shell command, feeding `input`; returns its standard output, or none
// when it exits non-zero.
inline std::optional<std::string> run_shell(const std::string& command, const std::string& input = {}) {
  // The file name includes the test's process id, so concurrent test processes use separate files.
  const std::string in_file = "/tmp/velmora-test-input-" + std::to_string(getpid());
  if (FILE* f = std::fopen(in_file.c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  // Input comes from the file rather than a second pipe, since popen gives only one direction.
  FILE* pipe = popen((command + " <" + in_file).c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = pclose(pipe);
  std::remove(in_file.c_str());
  // A non-zero exit status discards whatever output was read.
  if (status != 0) return std::nullopt;
  return output;
}

}  // namespace velmora::test
