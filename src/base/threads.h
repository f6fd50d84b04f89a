// Every thread velmora runs, what starts it and what it owns. Nothing else
// starts a thread; shutdown stops each of them in reverse order of start.
//
//   main               The first thread: the GTK main loop, every window, web
//                      view, the tray, the shortcut grabs, setup and the
//                      synchronous commands. Other threads post to it and never
//                      wait for it (src/shell).
//   velmora-task-N     The runtime's task workers: asynchronous commands, the
//                      trigger strand, the dictation pipeline's steps, the
//                      silence watcher, the auto-learn watcher's ticks, timers
//                      (src/base/runtime_asio.cc).
//   velmora-block-N    The runtime's blocking pool: resampling, the
//                      transcription request, the ID-token renewal, the
//                      selection capture, accessibility reads, analytics sends.
//   velmora-clip       The clipboard and selection owner's X connection (a
//                      ServiceThread, src/desktop/clipboard_x11.cc).
//   velmora-paste      Puts the user's clipboard (and selection) back after a
//                      paste (a ServiceThread of the ClipboardInserter,
//                      src/desktop/clipboard_insertion.cc).
//   velmora-capslock   The CapsLock source's X connection (a ServiceThread,
//                      src/desktop/capslock_x11.cc); a watchdog child process
//                      puts the key's Lock action back however velmora ends.
//   velmora-a11y       The socket to the accessibility helper process, which
//                      runs libatspi on its own main thread (a ServiceThread,
//                      src/desktop/accessibility_client.cc).
//   velmora-capture    One per open microphone stream, holding it open; the
//                      sound server's client library runs its own thread that
//                      calls the capture callback (src/audio).
//   velmora-signin, velmora-keyring, velmora-prewarm
//                      Long tasks (src/base/long_tasks.h): a sign-in waiting for
//                      the browser, a keyring call, the engine pre-warm. Each
//                      is asked to stop and joined at shutdown.
//
// GLib, GTK and WebKit run threads of their own (D-Bus, the web processes'
// connections); velmora never calls into them from those.
#pragma once

#include <thread>

namespace velmora {

// Remembers the thread that made it, for checks that a call comes from there
// (in debug builds a call from elsewhere is a programming error and aborts).
class ThreadAffinity {
 public:
  ThreadAffinity() : m_owner(std::this_thread::get_id()) {}
  bool is_current() const { return std::this_thread::get_id() == m_owner; }
  // Aborts with `what` in the message when called from another thread; a
  // no-op in release builds.
  void check(const char* what) const;

 private:
  std::thread::id m_owner;
};

}  // namespace velmora
