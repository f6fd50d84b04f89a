// Every thread velmora runs, what starts it and what it owns. Nothing else
// starts a thread. Shutdown (src/main/app_main.cc) first ends those that
// could still call into the rest of the program: velmora-capslock,
// velmora-keyring, velmora-signin and velmora-prewarm, the runtime's,
// velmora-capture. The others end with their owners as those are destroyed,
// and velmora-quit is joined last.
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
//                      selection capture, accessibility reads.
//   velmora-clip       The clipboard and selection owner's X connection (a
//                      ServiceThread, src/desktop/clipboard_x11.cc).
//   velmora-paste      Puts the user's clipboard (and selection) back after a
//                      paste (a ServiceThread of the ClipboardInserter,
//                      src/desktop/clipboard_insertion.cc).
//   velmora-capslock   The CapsLock source's X connection (a ServiceThread,
//                      src/desktop/capslock_x11.cc); a watchdog child process
//                      puts the key's Lock action back however velmora ends,
//                      and the next start does when both were killed.
//   velmora-input      The desktop's raw key and button events on an X
//                      connection of its own, for the shortcuts while another
//                      program holds the keyboard and for auto-learn's "the
//                      user pressed something" (a ServiceThread,
//                      src/desktop/raw_input_x11.cc).
//   velmora-a11y       The socket to the accessibility helper process, which
//                      runs libatspi on its own main thread (a ServiceThread,
//                      src/desktop/accessibility_client.cc).
//   velmora-capture    One per open microphone stream, holding it open and
//                      opening it again after the sound server went away; the
//                      sound server's client library runs its own thread that
//                      calls the capture callback (src/audio/capture.cc).
//   velmora-db-open    Opens the learning database while the window system
//                      starts; joined before the application is built
//                      (src/main/app_main.cc).
//   velmora-keyring    The Secret Service calls for the token key, started at
//                      the first token sealed or opened (a ServiceThread of the
//                      token protector, src/settings/token_key_resolve.cc); a
//                      call behind an unlock prompt is cancelled at shutdown.
//   velmora-send       One per analytics request (src/analytics).
//   velmora-signin, velmora-prewarm
//                      A sign-in waiting for the browser, the engine pre-warm.
//   velmora-quit       From the quit on, ends the process when the tear-down
//                      has not finished within the quit rule's time; joined
//                      last (src/recorder/quit.h).
// velmora-send, velmora-signin and velmora-prewarm are long tasks
// (src/base/long_tasks.h): each is asked to stop at shutdown and joined.
//
// GLib, GTK and WebKit run threads of their own (D-Bus, the web processes'
// connections); velmora never calls into them from those.
#pragma once

namespace velmora {

// Each task runner answers whether the calling thread runs its tasks now:
// Runtime (a task worker), Strand (a task of the strand), ServiceThread (its
// thread), Shell (the main loop's thread). A member bound to one runner's
// thread is GUARDED_BY that runner's ThreadContext (base/thread_context.h),
// which clang checks as it builds; where nothing guarded is at stake, a
// member whose header says where it runs checks that at its entry:
//
//   VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_ptt_pressed");
//
// In debug builds a call from elsewhere is a programming error: it logs the
// member and aborts. Release builds check nothing.
#ifdef NDEBUG
#define VELMORA_CHECK_RUNS_TASKS_HERE(runner, member) ((void)sizeof((runner).runs_tasks_here()))
#else
#define VELMORA_CHECK_RUNS_TASKS_HERE(runner, member) \
  ((runner).runs_tasks_here() ? (void)0 : ::velmora::abort_called_off_its_thread(member))
#endif

[[noreturn]] void abort_called_off_its_thread(const char* member);

}  // namespace velmora
