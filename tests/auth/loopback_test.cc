/*
 * Drives the loopback sign-in listener over real sockets. start_wait binds a listener and runs
 * loopback_wait_for_code with kState on a separate thread, while the raw_http client plays the
 * browser. Each test then checks both the page sent back and the outcome of the wait. The cases
 * cover which callback targets end the wait, which only get a failure or not-found page while the
 * wait goes on, the overall time budget, slow or oversized connections, and a child process short
 * of descriptors. The RequestHead test calls parse_request_head directly on byte strings.
 */
#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "raw_http.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::OpenConnection;
using testing::raw_exchange;
using testing::raw_get;
using testing::RawReply;

// The state that every wait expects. Callback targets are built from it whole, cut short,
// lengthened or with its first character percent-encoded.
constexpr std::string_view kState = "q7Lw-2_xZbYc0dEfGhIjKA";

// A bound listener whose wait runs on its own thread, as on the sign-in worker.
struct Waiting {
  std::uint16_t port = 0;
  // Ready once loopback_wait_for_code returns. A std::future can be read only once, so a test uses
  // either error() or outcome.get(), never both.
  std::future<Result<std::string>> outcome;

  std::string error() { return outcome.get().error(); }
};

// Binds before starting the wait, so the port is known and accepting before any request is sent.
// The lambda moves the listener into the wait, which owns it from then on.
Waiting start_wait(std::chrono::milliseconds limit = 10s, LoopbackServerLimits limits = {}) {
  auto listener = loopback_bind(limits);
  EXPECT_TRUE(listener.ok());
  Waiting waiting;
  waiting.port = listener->port;
  // std::launch::async forces a real thread, so the wait serves requests while the test blocks in
  // raw_get. A deferred task would run only at get(), and every request would go unanswered.
  waiting.outcome = std::async(std::launch::async, [l = std::move(*listener), limit]() mutable {
    return loopback_wait_for_code(std::move(l), kState, limit);
  });
  return waiting;
}

enum class Page { Success, Failure, Empty500 };

void expect_page(const RawReply& reply, Page page, const std::string& context) {
  // An ASSERT in a void helper leaves only this helper, so a caller's loop still goes on to its
  // next case.
  ASSERT_TRUE(reply.connected) << context;
  // Every page, including the 500, must close the connection even though raw_get asks for
  // keep-alive. raw_exchange reads until the server closes, so a page that stayed open would end
  // only at the read limit.
  EXPECT_NE(reply.raw.find("\r\nConnection: close\r\n"), std::string::npos) << context;
  switch (page) {
    case Page::Success:
      EXPECT_EQ(reply.status, 200) << context;
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << context;
      EXPECT_EQ(reply.body, kSignedInPage) << context;
      break;
    case Page::Failure:
      EXPECT_EQ(reply.status, 200) << context;
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << context;
      EXPECT_EQ(reply.body, kSignInFailedPage) << context;
      break;
    case Page::Empty500:
      EXPECT_EQ(reply.status, 500) << context;
      EXPECT_EQ(reply.body, "") << context;
      EXPECT_EQ(reply.header("Content-Length"), "0") << context;
      break;
  }
}

TEST(LoopbackListener, TheRightStateEndsTheWait) {
  const std::string s(kState);
  // The rows show the listener's parsing rules. Parameters may come in any order. Codes are
  // percent-decoded, with + read as a space and a truncated escape such as %4 kept as written.
  // Empty pairs are skipped. Parameter names are case-sensitive, and a code without = counts as
  // missing. When state appears twice the last one counts. Any path starting with /callback is
  // accepted. An error parameter wins over a code and is reported as "google: " plus its decoded
  // text. The %71 row succeeds only because the state is decoded before it is compared.
  const struct {
    std::string target;
    bool ok;
    std::string result;  // the code, or the error text
    Page page;
  } cases[] = {
      {"/callback?state=" + s + "&code=a%2Fb", true, "a/b", Page::Success},
      {"/callback?code=4%2F0Ab+c&state=" + s, true, "4/0Ab c", Page::Success},
      {"/callback?state=" + s + "&code=", true, "", Page::Success},
      {"/callback?state=" + s + "&code=1=2", true, "1=2", Page::Success},
      {"/callback?state=" + s + "&code=x?y", true, "x?y", Page::Success},
      {"/callback?state=" + s + "&code=%FF%4", true, "\xef\xbf\xbd%4", Page::Success},
      {"/callback?state=" + s + "&&code=x&", true, "x", Page::Success},
      {"/callback?state=wrong&state=" + s + "&code=x", true, "x", Page::Success},
      {"/callback?state=%71" + s.substr(1) + "&code=x", true, "x", Page::Success},
      {"/callbackish?state=" + s + "&code=x", true, "x", Page::Success},
      {"/callback/more?state=" + s + "&code=x", true, "x", Page::Success},
      {"/callback?error=access_denied&state=" + s + "&code=x", false, "google: access_denied", Page::Failure},
      {"/callback?state=" + s + "&code=x&error=server+error%21", false, "google: server error!",
       Page::Failure},
      {"/callback?state=" + s, false, "missing code", Page::Failure},
      {"/callback?state=" + s + "&Code=x&CODE=y", false, "missing code", Page::Failure},
      {"/callback?state=" + s + "&code", false, "missing code", Page::Failure},
  };
  // Every row ends its wait, with success or error, so each row needs a fresh listener.
  for (const auto& c : cases) {
    Waiting waiting = start_wait();
    const RawReply reply = raw_get(waiting.port, c.target);
    const Result<std::string> outcome = waiting.outcome.get();
    ASSERT_EQ(outcome.ok(), c.ok) << c.target;
    // On success the code is compared, otherwise the error text. A row with ok true and result ""
    // shows that an empty code still succeeds.
    EXPECT_EQ(c.ok ? *outcome : outcome.error(), c.result) << c.target;
    expect_page(reply, c.page, c.target);
  }
}

// Any local process or web page can reach the port: a callback without the
// attempt's state must not end the sign-in, or the real redirect would find
// the listener closed.
TEST(LoopbackListener, AWrongOrMissingStateDoesNotEndTheWait) {
  const std::string s(kState);
  // None of these carry exactly kState as the last state value. This covers a missing state, an
  // empty state, a differently cased name, a prefix of 21 characters, one extra character, and a
  // right state followed by a wrong one. Each gets the failure page but must leave the wait
  // running.
  const std::string stray[] = {
      "/callback?code=x",
      "/callback",
      "/callback?",
      "/callback?state&code=x",
      "/callback?STATE=" + s + "&code=x",
      "/callback?error=access_denied",
      "/callback?state=wrong&code=x",
      "/callback?state=&code=x",
      "/callback?state=" + s + "&state=wrong&code=x",
      "/callback?state=" + s.substr(0, 21) + "&code=x",
      "/callback?state=" + s + "x&code=x",
      "/callback?error=access_denied&state=wrong",
  };
  // One listener serves every stray request, so the test shows the wait survived all of them.
  Waiting waiting = start_wait();
  for (const auto& target : stray) {
    expect_page(raw_get(waiting.port, target), Page::Failure, target);
    // wait_for(0s) polls without blocking. A result of timeout means the wait is still running.
    ASSERT_EQ(waiting.outcome.wait_for(0s), std::future_status::timeout) << target << " ended the wait";
  }
  // After all the stray requests, the genuine callback must still be accepted and end the wait.
  expect_page(raw_get(waiting.port, "/callback?state=" + s + "&code=real"), Page::Success, "the redirect");
  const auto outcome = waiting.outcome.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "real");
}

TEST(LoopbackListener, OtherPathsAreNotFoundAndTheWaitGoesOn) {
  Waiting waiting = start_wait();
  // A shorter path, a different case and an absolute-form target all miss the prefix match and get
  // the plain-text 404, not the failure page.
  for (const std::string_view target :
       {"/favicon.ico", "/", "/call", "/Callback?state=x", "http://127.0.0.1/callback"}) {
    const RawReply reply = raw_get(waiting.port, target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8") << target;
    EXPECT_EQ(reply.body, "not found") << target;
  }
  expect_page(raw_get(waiting.port, "/callback?state=" + std::string(kState) + "&code=c0de"), Page::Success,
              "callback");
  const auto outcome = waiting.outcome.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "c0de");
}

TEST(LoopbackListener, ClosedOnceTheWaitEnds) {
  Waiting waiting = start_wait();
  // The reply is not needed here; the callback only serves to end the wait.
  raw_get(waiting.port, "/callback?state=" + std::string(kState) + "&code=x");
  ASSERT_TRUE(waiting.outcome.get().ok());
  // Once the wait has returned, the port refuses new connections instead of leaving them
  // unanswered.
  EXPECT_FALSE(raw_get(waiting.port, "/callback?state=" + std::string(kState) + "&code=y").connected);

  auto dropped = loopback_bind();
  ASSERT_TRUE(dropped.ok());
  const std::uint16_t port = dropped->port;
  // Overwriting the result destroys the listener it held. The port must then refuse connections,
  // even though no wait ever ran on it.
  dropped = fail("dropped");
  EXPECT_FALSE(raw_get(port, "/favicon.ico").connected);
}

TEST(LoopbackListener, TimesOutWithoutRequests) {
  // With no request at all, the 150 ms budget runs out, the error names the timeout and the port
  // is closed.
  Waiting waiting = start_wait(150ms);
  EXPECT_EQ(waiting.error(), "sign-in timed out");
  EXPECT_FALSE(raw_get(waiting.port, "/favicon.ico").connected);
}

TEST(LoopbackListener, StrayRequestsDoNotExtendTheBudget) {
  Waiting waiting = start_wait(300ms);
  // Keep asking for other paths and sending forged callbacks; a budget that
  // restarted per request would never end while they keep coming.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  int not_found = 0;
  int forged = 0;
  bool refused = false;
  // Alternates 404 requests with forged callbacks about every 10 ms until a connection is refused.
  // The ten-second give_up only bounds the loop if the listener never closes.
  for (int i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
    const RawReply reply =
        raw_get(waiting.port, i % 2 == 0 ? "/favicon.ico" : "/callback?state=forged&code=x");
    if (!reply.connected) {
      refused = true;
      break;
    }
    if (reply.status == 404) ++not_found;
    if (reply.body == kSignInFailedPage) ++forged;
    std::this_thread::sleep_for(10ms);
  }
  // Refusal shows the 300 ms budget ended while requests kept arriving. The two counters show that
  // both kinds of request were actually served before that.
  EXPECT_TRUE(refused);
  EXPECT_GT(not_found, 0);
  EXPECT_GT(forged, 0);
  EXPECT_EQ(waiting.error(), "sign-in timed out");
}

TEST(LoopbackListener, SlowOrOversizedConnectionsDoNotBlockTheCallback) {
  LoopbackServerLimits limits;
  // A 200 ms read limit and a 1024-byte head cap make the slow and oversized cases quick to reach.
  limits.read_limit = 200ms;
  limits.max_head_bytes = 1024;
  Waiting waiting = start_wait(10s, limits);

  // Sends nothing at all, so only the per-connection read limit can end it.
  OpenConnection silent(waiting.port, "");
  // Sends an unfinished request line and then stalls.
  OpenConnection half(waiting.port, "GET /callback?state=");
  // A head of over 2000 bytes exceeds the 1024-byte cap and must get 431 instead of being read to
  // the end.
  const RawReply oversized = raw_exchange(
      waiting.port, "GET /favicon.ico HTTP/1.1\r\nX-Filler: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(oversized.status, 431);
  // The head ends, but its request line has no method, target and version, so the reply is 400.
  const RawReply malformed = raw_exchange(waiting.port, "hello\r\n\r\n");
  EXPECT_EQ(malformed.status, 400);

  // The slow connections are closed after their own read limit, while the wait goes on.
  const auto silent_end = silent.read_until_closed(5s);
  // The silent connection gets a 408 status line after its 200 ms read limit, far inside the 5 s
  // allowed here.
  ASSERT_TRUE(silent_end.has_value());
  EXPECT_EQ(silent_end->rfind("HTTP/1.1 408", 0), 0u) << *silent_end;
  // Only closing is checked for the half-sent request, not what was written before the close.
  ASSERT_TRUE(half.read_until_closed(5s).has_value());

  expect_page(raw_get(waiting.port, "/callback?state=" + std::string(kState) + "&code=late"), Page::Success,
              "callback");
  const auto outcome = waiting.outcome.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "late");
}

// What the listener's process reports once its wait has ended.
struct WaitReport {
  // The struct is a plain fixed-size value, so the child can write it to the pipe as raw bytes and
  // the parent can read it back with the same layout.
  bool ok = false;
  // Zero-filled, so copying at most 63 bytes always leaves a terminating null.
  char text[64] = {};  // the code, or the error text
  std::int64_t cpu_ns = 0;
  std::int64_t wall_ns = 0;
};

std::int64_t thread_cpu_ns() {
  // CPU time of the calling thread only. After fork the child has just the forking thread, so this
  // measures the wait itself.
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Reads exactly `size` bytes within `limit`; false when the writer gave up or
// took too long.
bool read_exactly(int fd, void* out, std::size_t size, std::chrono::milliseconds limit) {
  auto* bytes = static_cast<char*>(out);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (size > 0) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error loops back, and the deadline check at the top then decides whether
    // to give up.
    if (::poll(&p, 1, static_cast<int>(remaining.count())) <= 0) continue;
    const ssize_t got = ::read(fd, bytes, size);
    // Zero means the writer closed its end before `size` bytes arrived, for example when the child
    // exits early.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A connection that is opened and never used; connecting does not wait, since
// a listener out of descriptors leaves it queued or unanswered.
int connect_idle(std::uint16_t port) {
  // Non-blocking, so connect returns at once even when the listener never accepts. The descriptor
  // stays open until the test closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

// The listener runs in a child process whose descriptor limit is 24 (the
// limit is per process, and this side needs descriptors for its clients).
// Idle clients use up its descriptors: it must neither spin on the queued
// connection it cannot accept nor stop serving those it has.
TEST(LoopbackListener, OutOfDescriptorsItWaitsQuietlyAndStillServes) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of any program the child might exec. Each side closes the end it
  // does not use, so a read sees end of file once the writer is gone.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const int out = pipe_fds[1];
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Only the soft limit is lowered, and before binding, so the listener's own socket counts
    // against the 24 descriptors.
    files.rlim_cur = 24;
    std::uint16_t port = 0;
    if (::setrlimit(RLIMIT_NOFILE, &files) == 0) {
      LoopbackServerLimits limits;
      limits.read_limit = 60s;  // the idle clients stay for the whole test
      if (auto listener = loopback_bind(limits)) {
        port = listener->port;
        (void)!::write(out, &port, sizeof port);
        WaitReport report;
        const std::int64_t cpu_start = thread_cpu_ns();
        const auto wall_start = std::chrono::steady_clock::now();
        const auto outcome = loopback_wait_for_code(std::move(*listener), kState, 30s);
        report.cpu_ns = thread_cpu_ns() - cpu_start;
        report.wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - wall_start)
                             .count();
        report.ok = outcome.ok();
        const std::string text = outcome.ok() ? *outcome : outcome.error();
        // The text is truncated to fit 63 bytes. _exit then ends the forked copy without running
        // the test framework's exit handlers or static destructors.
        std::strncpy(report.text, text.c_str(), sizeof report.text - 1);
        (void)!::write(out, &report, sizeof report);
        ::_exit(0);
      }
    }
    (void)!::write(out, &port, sizeof port);  // port 0: could not start
    ::_exit(1);
  }
  ::close(pipe_fds[1]);
  // Its destructor runs on every way out of the test, including failed ASSERTs. It kills and reaps
  // the child and closes the read end.
  const struct ChildReaper {
    pid_t pid;
    int pipe;
    ~ChildReaper() {
      ::kill(pid, SIGKILL);  // a no-op once it has finished
      ::waitpid(pid, nullptr, 0);
      ::close(pipe);
    }
  } reaper{child, pipe_fds[0]};

  std::uint16_t port = 0;
  // Port 0 means the child could not lower the limit or bind. Any other value means the listener
  // is waiting.
  ASSERT_TRUE(read_exactly(pipe_fds[0], &port, sizeof port, 30s));
  ASSERT_NE(port, 0) << "the listener could not start under the lower limit";

  // First in the queue, so accepted while descriptors are still free.
  OpenConnection early(port, "");
  // Forty idle connections outnumber the 24 descriptors, so some stay queued and cannot be
  // accepted while the rest hold the listener's descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_idle(port));
  // Long enough that a listener spinning on the queued connections would show.
  std::this_thread::sleep_for(2s);

  // The connection accepted first must still be answered while others wait in the queue. The
  // forged state gets the failure page.
  early.send("GET /callback?state=forged&code=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto early_answer = early.read_until_closed(10s);
  ASSERT_TRUE(early_answer.has_value()) << "an open connection was not served";
  EXPECT_NE(early_answer->find(kSignInFailedPage), std::string::npos) << *early_answer;

  // Closing the idle clients frees descriptors so the genuine redirect can be accepted. The 20 s
  // limit allows for the listener getting to it late.
  for (const int fd : idle) ::close(fd);
  const RawReply reply = raw_exchange(
      port, "GET /callback?state=" + std::string(kState) + "&code=real HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      20s);
  expect_page(reply, Page::Success, "the redirect");

  WaitReport report;
  ASSERT_TRUE(read_exactly(pipe_fds[0], &report, sizeof report, 30s));
  EXPECT_TRUE(report.ok) << report.text;
  EXPECT_STREQ(report.text, "real");
  // The wait spans the two-second sleep. For example, 2.5 s of wall time allows at most 625 ms of
  // CPU under the bound below.
  EXPECT_GE(report.wall_ns, 2'000'000'000);
  // A generous bound: spinning costs about as much CPU as wall time.
  EXPECT_LT(report.cpu_ns, report.wall_ns / 4)
      << "CPU " << report.cpu_ns / 1'000'000 << " ms in " << report.wall_ns / 1'000'000 << " ms";
}

TEST(LoopbackListener, ARequestSentInPiecesIsRead) {
  Waiting waiting = start_wait();
  // The request line arrives in three pieces about 20 ms apart, so the listener must keep what it
  // has read and join the pieces into one head.
  OpenConnection pieces(waiting.port, "GET /callback?state=" + std::string(kState));
  OpenConnection idle(waiting.port, "");  // an idle second connection changes nothing
  std::this_thread::sleep_for(20ms);
  pieces.send("&code=x HTTP/1.1\r\nHost: 127.");
  std::this_thread::sleep_for(20ms);
  // Bare line feeds end the head too, in the same way as CRLF.
  pieces.send("0.0.1\n\n");  // bare line feeds end a head too
  const auto answer = pieces.read_until_closed(5s);
  ASSERT_TRUE(answer.has_value());
  // rfind with position 0 checks that the reply starts with this status line.
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
  const auto outcome = waiting.outcome.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "x");
}

TEST(LoopbackListener, FixedPagesSayWhatHappened) {
  // The two pages are compared with the replies byte for byte elsewhere, so the fixed fragments
  // they must contain are listed here.
  for (const std::string_view text :
       {"<title>velmora \xE2\x80\x94 sign-in failed</title>", "<meta charset=\"utf-8\">",
        "style=\"font-family:system-ui,sans-serif;text-align:center;padding:64px\"",
        "<h1>Sign-in failed</h1>", "<p>Return to velmora and try again.</p>"}) {
    EXPECT_NE(kSignInFailedPage.find(text), std::string_view::npos) << text;
  }
  for (const std::string_view text :
       {"<title>velmora \xE2\x80\x94 signed in</title>", "<meta charset=\"utf-8\">",
        "<style>body{font-family:system-ui,sans-serif;background:#f5efe1;color:#1f1b16;display:flex;align-"
        "items:"
        "center;justify-content:center;min-height:100vh;margin:0}div{text-align:center;padding:32px;border:"
        "1px "
        "solid #d8cfb8;border-radius:10px;background:#fff;max-width:380px}h1{margin:0 0 "
        "8px;font-size:1.4rem}p{"
        "margin:0;color:#4a4239}strong{color:#b6353a}</style>",
        "<div><h1>You're signed in.</h1><p>Return to <strong>velmora</strong>. You can close this "
        "tab.</p></div>"}) {
    EXPECT_NE(kSignedInPage.find(text), std::string_view::npos) << text;
  }
  // Both pages must begin with the doctype; rfind with position 0 tests the prefix.
  EXPECT_EQ(kSignInFailedPage.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(kSignedInPage.rfind("<!DOCTYPE html>", 0), 0u);
}

TEST(RequestHead, ReadsTheRequestLine) {
  using Kind = RequestHead::Kind;
  // A head is Complete only after a blank line, and any body after it is not part of the head.
  // Malformed covers request lines that are not exactly one method, one space, a target, one space
  // and HTTP/1.0 or HTTP/1.1.
  const struct {
    std::string_view received;
    Kind kind;
    std::string_view target;
  } cases[] = {
      {"GET /callback?a=b HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Complete, "/callback?a=b"},
      {"GET /x HTTP/1.0\n\n", Kind::Complete, "/x"},
      {"POST /callback HTTP/1.1\r\n\r\nbody", Kind::Complete, "/callback"},
      {"GET /x HTTP/1.1\r\nHost: x\r\n", Kind::Incomplete, ""},
      {"GET /callback?st", Kind::Incomplete, ""},
      {"", Kind::Incomplete, ""},
      {"hello\r\n", Kind::Malformed, ""},
      {"GET  /x HTTP/1.1\r\n\r\n", Kind::Malformed, ""},
      {" /x HTTP/1.1\r\n\r\n", Kind::Malformed, ""},
      {"GET /x HTTP/2.0\r\n\r\n", Kind::Malformed, ""},
      {"GET /x y HTTP/1.1\r\n\r\n", Kind::Malformed, ""},
  };
  for (const auto& c : cases) {
    const RequestHead head = parse_request_head(c.received);
    EXPECT_EQ(head.kind, c.kind) << c.received;
    EXPECT_EQ(head.target, c.target) << c.received;
  }
  // size counts the bytes up to and including the blank line: 17 for the request line, 6 for "A:
  // b\r\n" and 2 for the blank line give 25. The "rest" after it is not counted.
  EXPECT_EQ(parse_request_head("GET /x HTTP/1.1\r\nA: b\r\n\r\nrest").size, 25u);
}

}  // namespace
}  // namespace velmora
