// A stand-in for velmora-a11y-helper that misbehaves on request, for the
// client's tests. It answers every read at once, except a texts read whose
// max_text_chars asks for a fault:
//   1 never answers          2 dies            3 closes the socket, lingers
//   4 sends a frame too large to be one
// With --hang-properties it never answers a properties read. A texts answer
// tells about the helper: "pid=P announce=0|1 inherit=A,B fds=0,1,2,3".
// It reports status_set ["IsEnabled"] while asked to announce, and what it
// inherited otherwise.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/accessibility_protocol.h"

namespace {

constexpr int kSocket = 3;

std::string open_descriptors() {
  std::string list;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return "?";
  std::vector<int> fds;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(folder)) fds.push_back(fd);
  }
  closedir(folder);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
  return list;
}

void send_all(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(kSocket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::exit(0);
    sent += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void stay_silent() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  bool hang_properties = false;
  for (int i = 1; i < argc; ++i)
    hang_properties = hang_properties || std::strcmp(argv[i], "--hang-properties") == 0;
  FrameReader frames;
  std::vector<std::string> status_set;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(kSocket, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    for (;;) {
      auto message = frames.next();
      if (!message || !*message) break;
      auto request = request_from_json(**message);
      if (!request) return 3;
      if (request->announce)
        status_set = {"IsEnabled"};
      else if (!request->inherit.empty())
        status_set = request->inherit;
      HelperAnswer answer{.id = request->id, .status_set = status_set};
      if (request->read == HelperRead::Properties) {
        if (hang_properties) stay_silent();
        answer.body = std::optional<FocusedElementProperties>(
            FocusedElementProperties{.is_edit = true, .name = "Email", .control_type = "text"});
      } else if (request->read == HelperRead::Texts) {
        switch (request->max_text_chars) {
          case 1:
            stay_silent();
          case 2:
            std::_Exit(1);
          case 3:
            close(kSocket);
            stay_silent();
          case 4:
            send_all(std::string("\x7f\xff\xff\xff", 4));
            stay_silent();
          default:
            break;
        }
        std::string inherit;
        for (const auto& name : request->inherit) inherit += (inherit.empty() ? "" : ",") + name;
        answer.body = FocusedElementTexts{.text = "pid=" + std::to_string(getpid()) +
                                                  " announce=" + (request->announce ? "1" : "0") +
                                                  " inherit=" + inherit + " fds=" + open_descriptors()};
      }
      send_all(*encode_frame(answer_to_json(answer)));
    }
  }
}
