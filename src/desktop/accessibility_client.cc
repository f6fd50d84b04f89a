// velmora's side of the accessibility helper: the helper process runs libatspi
// on its one thread, and this client talks to it over a socket pair from a
// service thread of its own. A helper that misses a read's deadline, dies or
// breaks the pipe is killed and reaped, the reads it owed fail as a hung
// application's reads fail, and the next read has a fresh helper.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/service_thread.h"
#include "base/thread_context.h"
#include "desktop/accessibility.h"
#include "desktop/accessibility_protocol.h"

extern char** environ;

namespace velmora {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHelperName = "velmora-a11y-helper";
// The descriptor of the socket in the helper.
constexpr int kHelperSocket = 3;
// How long a helper asked to end has to put the desktop's status back.
constexpr auto kGoodbyeTime = 1000ms;
// A caller waits a little past the deadline that the service thread enforces.
constexpr auto kCallerGrace = 250ms;
// Nobody waits for the first helper's first answer, and on a busy machine its
// start (D-Bus, the AT-SPI registry) takes longer than a read may: one ended
// for it is not replaced before the next read, so a browser started in
// between would never be greeted and never show its fields.
constexpr auto kFirstAnswerTime = 30s;

const char* const kLostText = "the application did not answer in time";

using Answered = std::promise<Result<HelperAnswer>>;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct Helper {
  pid_t pid = -1;
  int fd = -1;
  FrameReader frames;
  bool answered = false;
  // What the lost predecessor turned on, for the first request.
  std::vector<std::string> inherit;
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to `limit` for `pid` to end by itself; whether it did (and was reaped).
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Starts the helper with `socket` as its descriptor 3 and nothing else of
// ours: a multi-threaded process can only spawn, never fork and run code.
Result<pid_t> spawn_helper(const std::filesystem::path& path, int socket,
                           const std::vector<std::string>& extra) {
  std::vector<std::string> args{path.string(), "--parent", std::to_string(::getpid())};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, socket, kHelperSocket);
  posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocket + 1);
  // Signal dispositions velmora changed (SIGPIPE ignored) and the blocked set
  // of the spawning thread are not the helper's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("{}", errno_text(error));
  return pid;
}

// Writes a whole frame to the non-blocking socket; false when the pipe broke
// or the helper stopped reading.
bool write_frame(int fd, const std::string& frame, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

class AccessibilityClient final : public AccessibilityReader {
 public:
  AccessibilityClient(std::filesystem::path helper, AccessibilityClientOptions options)
      : m_path(std::move(helper)), m_options(std::move(options)) {
    auto service = ServiceThread::start("velmora-a11y");
    if (!service) {
      log_error("accessibility reads unavailable: {}", service.error());
      return;
    }
    m_service = std::move(*service);
    // Started at once: the helper follows focus from now on, and browsers
    // started from now on see the announcement.
    m_service->post(unretained(this, [this] {
      m_a11y.assert_here("AccessibilityClient's first task");
      const bool announce = m_options.announce && m_options.announce();
      send(HelperRead::Status, 0, announce, Clock::now() + kFirstAnswerTime, nullptr);
    }));
  }

  ~AccessibilityClient() override {
    if (!m_service) return;
    (void)m_service->call<bool>(kGoodbyeTime + 1000ms, unretained(this, [this] {
                                  m_a11y.assert_here("AccessibilityClient's goodbye");
                                  if (m_helper) say_goodbye();
                                  return true;
                                }));
    // The thread's own tasks reach it through `m_service`, kept until it has ended.
    m_service->stop();
    m_service.reset();
  }

  std::optional<FocusedElementProperties> focused_element_properties() override {
    auto answer = ask(HelperRead::Properties, 0);
    if (!answer) return std::nullopt;
    if (auto* properties = std::get_if<std::optional<FocusedElementProperties>>(&answer->body))
      return *properties;
    return std::nullopt;
  }

  std::optional<FocusedSelection> focused_element_selection() override {
    auto answer = ask(HelperRead::Selection, 0);
    if (!answer) return std::nullopt;
    if (auto* selection = std::get_if<std::optional<FocusedSelection>>(&answer->body)) return *selection;
    return std::nullopt;
  }

  Result<FocusedElementTexts> focused_element_texts(std::size_t max_text_chars) override {
    VELMORA_ASSIGN_OR_RETURN(auto answer, ask(HelperRead::Texts, max_text_chars));
    if (auto* texts = std::get_if<FocusedElementTexts>(&answer.body)) return std::move(*texts);
    if (auto* error = std::get_if<Error>(&answer.body)) return std::move(*error);
    return accessibility_focus_error(kLostText);
  }

 private:
  // --- callers' side

  Result<HelperAnswer> ask(HelperRead read, std::size_t max_text_chars) {
    if (!m_service) return accessibility_init_error("cannot start the accessibility thread");
    // Asked here, on the caller's thread: the setting's owner may lock.
    const bool announce = m_options.announce && m_options.announce();
    const auto deadline = Clock::now() + kAnswerTime;
    auto done = std::make_shared<Answered>();
    auto answer = done->get_future();
    m_service->post(unretained(this, [this, read, max_text_chars, announce, deadline, done] {
      m_a11y.assert_here("AccessibilityClient::ask");
      send(read, max_text_chars, announce, deadline, done);
    }));
    if (answer.wait_for(kAnswerTime + kCallerGrace) != std::future_status::ready)
      return accessibility_focus_error(kLostText);
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return accessibility_focus_error(kLostText);  // the thread stopped first
    }
  }

  // --- the service thread

  // Sends one request; `done` (none for a request nobody waits for) learns
  // the answer or the failure.
  void send(HelperRead read, std::size_t max_text_chars, bool announce, Clock::time_point deadline,
            std::shared_ptr<Answered> done) REQUIRES(m_a11y) {
    if (!m_helper) {
      auto started = start_helper();
      if (!started) {
        log_error("accessibility helper did not start: {}", started.error());
        if (done) done->set_value(accessibility_init_error("cannot start the accessibility helper"));
        return;
      }
    }
    const std::uint64_t id = m_next_id++;
    HelperRequest request{.id = id, .read = read, .max_text_chars = max_text_chars, .announce = announce};
    request.inherit = std::move(m_helper->inherit);
    m_helper->inherit.clear();
    auto frame = encode_frame(request_to_json(request));
    if (!frame) {
      if (done) done->set_value(std::move(frame).take_error());
      return;
    }
    m_pending.emplace(id, std::move(done));
    if (!write_frame(m_helper->fd, *frame, deadline)) {
      lose_helper("the pipe to it broke");
      return;
    }
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
    m_service->run_after(left, unretained(this, [this, id] {
                           m_a11y.assert_here("AccessibilityClient's answer time");
                           if (m_pending.count(id)) lose_helper("it did not answer in time");
                         }));
  }

  Result<void> start_helper() REQUIRES(m_a11y) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail("{}", errno_text(errno));
    // The helper's end moves out of the way of descriptor 3: a dup2 onto
    // itself would keep its close-on-exec flag.
    const int child_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kHelperSocket + 1);
    ::close(ends[1]);
    if (child_end < 0) {
      ::close(ends[0]);
      return fail("{}", errno_text(errno));
    }
    auto pid = spawn_helper(m_path, child_end, m_options.extra_args);
    ::close(child_end);
    if (!pid) {  // by hand: our end of the socket closes before the error goes back
      ::close(ends[0]);
      return std::move(pid).take_error();
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    m_helper.emplace();
    m_helper->pid = *pid;
    m_helper->fd = ends[0];
    m_helper->inherit = m_status_set;
    m_service->watch(ends[0], [this](short) {
      m_a11y.assert_here("AccessibilityClient::on_readable");
      on_readable();
    });
    return success();
  }

  void on_readable() REQUIRES(m_a11y) {
    if (!m_helper) return;
    const pid_t reading = m_helper->pid;
    std::optional<std::string> ended;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(m_helper->fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        m_helper->frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = n == 0 ? "it ended" : "the pipe to it broke";
      break;
    }
    // Whole answers that came before an end still count.
    take_answers();
    if (ended && m_helper && m_helper->pid == reading) lose_helper(*ended);
  }

  void take_answers() REQUIRES(m_a11y) {
    while (m_helper) {
      auto message = m_helper->frames.next();
      if (!message) return lose_helper(message.error());
      if (!*message) return;
      auto answer = answer_from_json(**message);
      if (!answer) return lose_helper(fmt::format("it answered badly: {}", answer.error()));
      m_helper->answered = true;
      m_status_set = answer->status_set;
      auto pending = m_pending.find(answer->id);
      if (pending == m_pending.end()) continue;  // an answer nobody waits for any more
      if (pending->second) pending->second->set_value(std::move(*answer));
      m_pending.erase(pending);
    }
  }

  // Ends the helper outright; its reads fail. One that had been answering is
  // replaced at once, so the next read finds it ready; one that never
  // answered is replaced by the next read, so a broken helper is not
  // restarted in a loop.
  void lose_helper(const std::string& reason) REQUIRES(m_a11y) {
    if (!m_helper) return;
    log_warn("accessibility helper ended: {}", reason);
    const bool had_answered = m_helper->answered;
    m_service->unwatch(m_helper->fd);
    ::close(m_helper->fd);
    kill_and_reap(m_helper->pid);
    m_helper.reset();
    fail_pending();
    if (had_answered) {
      auto started = start_helper();
      if (!started) log_error("accessibility helper did not start: {}", started.error());
    }
  }

  // The helper sees the end of its socket, puts the desktop's status back
  // and ends; one that does not within the time is killed.
  void say_goodbye() REQUIRES(m_a11y) {
    m_service->unwatch(m_helper->fd);
    ::close(m_helper->fd);
    if (!reaped_within(m_helper->pid, kGoodbyeTime)) kill_and_reap(m_helper->pid);
    m_helper.reset();
    fail_pending();
  }

  void fail_pending() REQUIRES(m_a11y) {
    for (auto& [id, done] : m_pending) {
      if (done) done->set_value(accessibility_focus_error(kLostText));
    }
    m_pending.clear();
  }

  const std::filesystem::path m_path;
  const AccessibilityClientOptions m_options;
  // The service thread only.
  ThreadContext m_a11y{m_service};
  std::optional<Helper> m_helper GUARDED_BY(m_a11y);
  std::map<std::uint64_t, std::shared_ptr<Answered>> m_pending GUARDED_BY(m_a11y);
  std::uint64_t m_next_id GUARDED_BY(m_a11y) = 1;
  std::vector<std::string> m_status_set GUARDED_BY(m_a11y);

  std::unique_ptr<ServiceThread> m_service;  // last: stopped before the state above goes
};

}  // namespace

std::unique_ptr<AccessibilityReader> make_accessibility_client(std::filesystem::path helper,
                                                               AccessibilityClientOptions options) {
  return std::make_unique<AccessibilityClient>(std::move(helper), std::move(options));
}

std::filesystem::path accessibility_helper_beside_program() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return kHelperName;
  return program.parent_path() / kHelperName;
}

}  // namespace velmora
