// A clipboard owner as another program is one: it takes CLIPBOARD and serves
// the targets named on its command line, each with the bytes of a file, large
// ones in chunks (INCR), answering every request a set time after it came.
//   clipboard_owner [--delay-ms N] [--never TARGET] TARGET=FILE...
// Prints "owned" once it holds the clipboard, "asked TARGET" for each request
// it gets and "lost" when another program takes the clipboard; reads "own"
// (take the clipboard again), "clear" and "quit" on its standard input.
// "clear" empties the clipboard as a password manager's timed clear does:
// only while it still holds it ("cleared"; else "not mine").
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One served target: its name from the command line, its atom interned after the display opens,
// and the file's bytes.
struct Target {
  std::string name;
  Atom atom = None;
  std::string data;
};

// A selection request held back until due, which is its arrival time plus --delay-ms.
struct Request {
  XSelectionRequestEvent event;
  Clock::time_point due;
};

// An INCR transfer in progress. data points into targets, which is filled only while parsing
// arguments, so the pointer stays valid; offset counts the bytes already written.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  const std::string* data;
  std::size_t offset = 0;
};

// Data of at most 256 KiB goes in one property; larger data goes by INCR in pieces of this size.
constexpr std::size_t kChunk = 256 * 1024;

Display* display = nullptr;
Window window = None;
Atom clipboard, targets_atom, timestamp_atom, incr_atom, probe_atom;
// Server time of the last take, reported for the TIMESTAMP target.
Time owned_since = CurrentTime;
std::vector<Target> targets;
std::list<Request> requests;
std::list<Transfer> transfers;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Appending zero bytes to a property on the program's own window makes the server send a
// PropertyNotify stamped with its current time. Other property events on that window are consumed
// while waiting.
Time server_time() {
  XChangeProperty(display, window, probe_atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  for (;;) {
    XWindowEvent(display, window, PropertyChangeMask, &event);
    if (event.xproperty.atom == probe_atom) return event.xproperty.time;
  }
}

void clear_clipboard() {
  if (XGetSelectionOwner(display, clipboard) != window) return say("not mine");
  // Giving up ownership with a real server time rather than CurrentTime.
  XSetSelectionOwner(display, clipboard, None, server_time());
  say("cleared");
}

void take_clipboard() {
  owned_since = server_time();
  XSetSelectionOwner(display, clipboard, window, owned_since);
  // Ownership is checked afterwards because XSetSelectionOwner reports no failure itself; failing
  // to own ends the program with status 1.
  if (XGetSelectionOwner(display, clipboard) != window) {
    say("cannot own");
    std::exit(1);
  }
  say("owned");
}

bool answer(const XSelectionRequestEvent& request, Atom property) {
  if (request.target == targets_atom) {
    // TARGETS lists TARGETS, TIMESTAMP and every file target, as format-32 atoms.
    std::vector<Atom> offered{targets_atom, timestamp_atom};
    for (const Target& target : targets) offered.push_back(target.atom);
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    return true;
  }
  if (request.target == timestamp_atom) {
    // Format-32 data is passed to Xlib as longs, hence the copy into a long.
    const long time = static_cast<long>(owned_since);
    XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return true;
  }
  auto it =
      std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.atom == request.target; });
  // An unknown target returns false, and reply then refuses it by naming no property.
  if (it == targets.end()) return false;
  if (it->data.size() <= kChunk) {
    XChangeProperty(display, request.requestor, property, it->atom, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data()),
                    static_cast<int>(it->data.size()));
    return true;
  }
  // Watching the requestor's window delivers its PropertyDelete events, each of which asks for the
  // next chunk.
  XSelectInput(display, request.requestor, PropertyChangeMask);
  const long size = static_cast<long>(it->data.size());
  // The INCR property carries the total size; the data itself follows chunk by chunk.
  XChangeProperty(display, request.requestor, property, incr_atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  transfers.push_back(Transfer{request.requestor, property, it->atom, &it->data});
  return true;
}

void reply(const XSelectionRequestEvent& request) {
  XEvent notify{};
  notify.xselection.type = SelectionNotify;
  notify.xselection.requestor = request.requestor;
  notify.xselection.selection = request.selection;
  notify.xselection.target = request.target;
  notify.xselection.time = request.time;
  // A request that names no property is answered in a property named after the target.
  const Atom property = request.property == None ? request.target : request.property;
  notify.xselection.property = answer(request, property) ? property : None;
  XSendEvent(display, request.requestor, False, NoEventMask, &notify);
}

void continue_transfer(Window requestor, Atom property) {
  auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  if (it == transfers.end()) return;
  // Example: 600 KiB of data goes out as 256 KiB, 256 KiB, 88 KiB and then 0 bytes.
  const std::size_t length = std::min(kChunk, it->data->size() - it->offset);
  XChangeProperty(display, requestor, property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                  static_cast<int>(length));
  it->offset += length;
  // The zero-length write ends the INCR transfer, so the entry is dropped only after it.
  if (length == 0) transfers.erase(it);
}

// A requestor that went away mid-transfer is not this program's failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  long delay_ms = 0;
  std::set<std::string> never;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--delay-ms" && i + 1 < argc) {
      // Flags need a following argument; a bare --delay-ms falls through to the TARGET=FILE check.
      delay_ms = std::atol(argv[++i]);
    } else if (arg == "--never" && i + 1 < argc) {
      never.insert(argv[++i]);
    } else if (auto eq = arg.find('='); eq != std::string::npos) {
      // Opening at the end makes tellg give the file size, so the whole file is read in one call.
      std::ifstream file(arg.substr(eq + 1), std::ios::binary | std::ios::ate);
      if (!file) {
        std::fprintf(stderr, "cannot read %s\n", arg.c_str() + eq + 1);
        return 2;
      }
      std::string data(static_cast<std::size_t>(file.tellg()), '\0');
      file.seekg(0);
      file.read(data.data(), static_cast<std::streamsize>(data.size()));
      targets.push_back({arg.substr(0, eq), None, std::move(data)});
    } else {
      std::fprintf(stderr, "usage: clipboard_owner [--delay-ms N] [--never TARGET] TARGET=FILE...\n");
      return 2;
    }
  }
  display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  clipboard = XInternAtom(display, "CLIPBOARD", False);
  targets_atom = XInternAtom(display, "TARGETS", False);
  timestamp_atom = XInternAtom(display, "TIMESTAMP", False);
  incr_atom = XInternAtom(display, "INCR", False);
  probe_atom = XInternAtom(display, "CLIPBOARD_OWNER_TIME", False);
  for (Target& target : targets) target.atom = XInternAtom(display, target.name.c_str(), False);
  // An unmapped 1x1 window that only owns the selection and receives its events.
  window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Needed by server_time, which waits for PropertyNotify on this window.
  XSelectInput(display, window, PropertyChangeMask);
  take_clipboard();

  std::string input;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        char* name = XGetAtomName(display, event.xselectionrequest.target);
        const std::string target = name ? name : "";
        if (name) XFree(name);
        say("asked " + target);
        // Targets given with --never are announced but never answered, so the requestor sees no
        // reply.
        if (never.contains(target)) continue;
        requests.push_back({event.xselectionrequest, Clock::now() + std::chrono::milliseconds(delay_ms)});
      } else if (event.type == SelectionClear) {
        say("lost");
      } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
        continue_transfer(event.xproperty.window, event.xproperty.atom);
      }
    }
    const auto now = Clock::now();
    for (auto it = requests.begin(); it != requests.end();) {
      // Requests not yet due stay queued in arrival order.
      if (it->due > now) {
        ++it;
        continue;
      }
      reply(it->event);
      it = requests.erase(it);
    }
    // The flush sends the replies before the loop may block in poll.
    XFlush(display);
    // What a reply or a flush read into the queue wakes no poll.
    if (XEventsQueued(display, QueuedAlready) > 0) continue;

    int timeout = -1;
    for (const Request& request : requests) {
      // The added 1 ms keeps truncation from waking poll just before a request is due; every
      // remaining request has due after now, so each wait is at least 1.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(request.due - now).count() + 1;
      timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // An interrupted or failed poll just restarts the loop.
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      // End of input or a read error ends the program with status 0.
      if (got <= 0) return 0;
      input.append(buffer, static_cast<std::size_t>(got));
      // Input may arrive in pieces, so commands run only once their newline is there; unknown
      // commands are ignored.
      for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        const std::string command = input.substr(0, end);
        if (command == "own") take_clipboard();
        if (command == "clear") clear_clipboard();
        if (command == "quit") return 0;
      }
    }
  }
}
