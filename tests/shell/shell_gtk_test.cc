// The real GTK/WebKit shell under a private X server: pages served from our
// scheme, the bridge both ways, per-window permissions, navigation and close.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "shell/shell.h"

namespace velmora {
namespace {

// A page that speaks the wire protocol directly and reports what it sees
// through the command "report".
constexpr std::string_view kPageScript = R"JS(
const post = (m) => window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(m));
let nextId = 100;
const report = (args) => post({kind: 'invoke', id: nextId++, name: 'report', args: {from: WINDOW, ...args}});
window.__velmora = {deliver(m) {
  if (m.kind === 'event') report({event: m.event, payload: m.payload});
  if (m.kind === 'reply' && m.id < 100) report({reply: m});
}};
post({kind: 'listen', event: 'test://event'});
fetch('/data.json').then(async (r) => {
  report({mime: r.headers.get('content-type'), body: await r.text()});
  post({kind: 'window', id: 1, op: 'hide'});
  post({kind: 'invoke', id: 2, name: 'no_such_command', args: {}});
  report({ready: true});
});
)JS";

// The label goes into a JavaScript string literal unescaped, so labels here contain no quotes.
std::string page(std::string_view window) {
  return "<!doctype html><html><body><script>const WINDOW='" + std::string(window) + "';" +
         std::string(kPageScript) + "</script></body></html>";
}

// Serves pages from the pages map, keyed by paths with a leading slash. A missing path yields
// nullopt. The asset callback reads the map through this when a page is asked for, so a test may
// change pages before it creates its windows.
class ShellUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    pages["/index.html"] = page("main");
    pages["/src/overlay.html"] = page("overlay-2");
    pages["/data.json"] = R"({"ok":true})";
    auto made = make_gtk_shell(false, [this](std::string_view path) -> std::optional<Asset> {
      const auto it = pages.find(std::string(path));
      if (it == pages.end()) return std::nullopt;
      return Asset{it->second, mime_type_for(path)};
    });
    // A failed ASSERT in SetUp ends the test before its body runs.
    ASSERT_TRUE(made) << made.error();
    shell = std::move(*made);
  }

  // A shell in place of the fixture's that adds each path it serves to `served`.
  void use_shell_noting_what_it_serves(std::vector<std::string>& served) {
    auto made = make_gtk_shell(false, [this, &served](std::string_view path) -> std::optional<Asset> {
      // Every path asked for is recorded, including those that are then not found.
      served.emplace_back(path);
      const auto it = pages.find(std::string(path));
      if (it == pages.end()) return std::nullopt;
      return Asset{it->second, mime_type_for(path)};
    });
    ASSERT_TRUE(made) << made.error();
    shell.reset();  // one shell at a time
    shell = std::move(*made);
  }

  std::map<std::string, std::string> pages;
  std::unique_ptr<Shell> shell;
};

// Ends the shell's loop with a failure if it still runs after 30 s; gone with
// the scope, so a later loop is not ended by it.
class TimeLimit {
 public:
  // The timeout holds this as its data, so copying is deleted. The object has to stay where it is
  // until it is destroyed.
  explicit TimeLimit(Shell& shell)
      : m_shell(shell), m_source(g_timeout_add_seconds(30, &TimeLimit::expire, this)) {}
  ~TimeLimit() {
    // expire sets m_source to zero when it fires, so the destructor never removes a source that
    // GLib has already removed.
    if (m_source) g_source_remove(m_source);
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  static gboolean expire(gpointer data) {
    auto* self = static_cast<TimeLimit*>(data);
    ADD_FAILURE() << "timed out";
    self->m_source = 0;
    // The loop ends with code 1, so the test's own check of the exit code fails as well.
    self->m_shell.exit(1);
    return G_SOURCE_REMOVE;
  }

  Shell& m_shell;
  guint m_source;
};

// Returns the last top-level window with the given title, or null if none has it. g_list_free
// frees only the list nodes, not the windows.
GtkWindow* toplevel_titled(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it; it = it->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), title) == 0) found = GTK_WINDOW(it->data);
  }
  g_list_free(windows);
  return found;
}

// runs_tasks_here is true on the thread that made the shell and false on any other. The death test
// runs only in debug builds. The "threadsafe" style re-runs the test in a child process, which
// death tests need when threads are involved.
TEST_F(ShellUnderX, ItsLoopsThreadOnlyRunsItsTasks) {
  EXPECT_TRUE(shell->runs_tasks_here());
  bool elsewhere = true;
  std::thread([&] { elsewhere = shell->runs_tasks_here(); }).join();
  EXPECT_FALSE(elsewhere);
#ifndef NDEBUG
  // A main-thread-only member called from elsewhere is a programming error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([&] { (void)shell->has_window("main"); }).join(),
               "fatal: Shell::has_window called off its thread");
#endif
}

// Both pages fetch /data.json, report its type and body, try to hide their own window (id 1), call
// an unknown command (id 2), and then report ready. The second ready emits one event and
// schedules, relative to that moment, navigation attempts at 1.5 s, closing main at 2.5 s, href
// reports at 3 s and the exit at 3.8 s.
TEST_F(ShellUnderX, BridgePermissionsNavigationAndClose) {
  std::vector<Json> reports;
  std::vector<std::string> closes;
  int ready = 0;
  bool event_sent = false;
  // Quotes, a backslash, a newline, non-ASCII text, a closing script tag and U+2028 test how the
  // payload is escaped on its way into the page.
  const Json tricky = {{"text", "quote \" backslash \\ line\nbreak é ✓ </script> \u2028"}};

  // Records every close request. For main it hides the window and returns true, and the test later
  // expects main to still exist, hidden.
  shell->set_close_handler([&](std::string_view label) {
    closes.emplace_back(label);
    if (label != "main") return false;
    (void)shell->hide_window(label);
    return true;
  });
  shell->set_command_handler([&](CommandCall call) {
    if (call.name != "report") return false;
    const Json args = std::get<Json>(call.payload);
    reports.push_back(args);
    call.respond(OrderedJson());
    // ready counts the ready reports from both pages, and event_sent keeps the event and the
    // timers to a single run.
    if (args.contains("ready") && ++ready == 2 && !event_sent) {
      event_sent = true;
      shell->emit("test://event", tricky);
      // Give the pages time to answer, then try to leave the app and close.
      g_timeout_add(
          1500,
          +[](gpointer data) {
            auto* self = static_cast<Shell*>(data);
            self->eval_script("main", "location.href='file:///etc/hostname';");
            self->eval_script("overlay-2", "location.href='about:blank';");
            return G_SOURCE_REMOVE;
          },
          shell.get());
      g_timeout_add(
          2500,
          +[](gpointer) {
            // Closing through GTK, as a user would, goes through the close handler.
            if (GtkWindow* main = toplevel_titled("test-main")) gtk_window_close(main);
            return G_SOURCE_REMOVE;
          },
          nullptr);
      g_timeout_add(
          3000,
          +[](gpointer data) {
            auto* self = static_cast<Shell*>(data);
            self->eval_script("main", "report({href: location.href});");
            self->eval_script("overlay-2", "report({href: location.href});");
            return G_SOURCE_REMOVE;
          },
          shell.get());
      g_timeout_add(
          3800,
          +[](gpointer data) {
            static_cast<Shell*>(data)->exit(0);
            return G_SOURCE_REMOVE;
          },
          shell.get());
    }
    return true;
  });
  // Made after the handlers and before run, so the limit covers the whole loop.
  const TimeLimit limit(*shell);

  WindowOptions main{
      .label = "main", .page = "index.html", .title = "test-main", .width = 400, .height = 300};
  ASSERT_TRUE(shell->create_window(main));
  // main is created before the loop, and the overlay in the setup that run executes once the loop
  // starts.
  const int code = shell->run([&]() -> Result<void> {
    WindowOptions overlay{.label = "overlay-2",
                          .page = "src/overlay.html",
                          .title = "test-overlay",
                          .width = 48,
                          .height = 48,
                          .visible = true,
                          .decorations = false,
                          .resizable = false,
                          .transparent = true,
                          .always_on_top = true,
                          .skip_taskbar = true,
                          .shadow = false,
                          .focused = false,
                          .focusable = false};
    return shell->create_window(overlay);
  });
  EXPECT_EQ(code, 0);

  std::map<std::string, std::vector<Json>> by_window;
  for (const auto& r : reports) by_window[r["from"]].push_back(r);

  for (const char* window : {"main", "overlay-2"}) {
    const auto& seen = by_window[window];
    ASSERT_FALSE(seen.empty()) << window;
    EXPECT_EQ(seen[0]["mime"], "application/json") << window;
    EXPECT_EQ(seen[0]["body"], R"({"ok":true})") << window;
  }
  // Returns the first report from that window that has the key, or a null Json.
  const auto find = [&](const std::string& window, const char* key) {
    for (const auto& r : by_window[window])
      if (r.contains(key)) return r;
    return Json();
  };

  // Events reach the main page intact; the second monitor's overlay may not listen.
  EXPECT_EQ(find("main", "event")["payload"], tricky);
  // overlay-2 may not listen, so its page never hears the event.
  EXPECT_TRUE(find("overlay-2", "event").is_null());

  // Neither page may hide its own window; unknown commands get the shell's answer.
  for (const char* window : {"main", "overlay-2"}) {
    bool refused_hide = false;
    bool not_found = false;
    for (const auto& r : by_window[window]) {
      if (!r.contains("reply")) continue;
      // The page stores the whole reply, so ok == false marks the refused hide, and the error text
      // of id 2 comes from the shell.
      if (r["reply"]["id"] == 1) refused_hide = r["reply"]["ok"] == false;
      if (r["reply"]["id"] == 2) not_found = r["reply"]["error"] == "Command no_such_command not found";
    }
    EXPECT_TRUE(refused_hide) << window;
    EXPECT_TRUE(not_found) << window;
  }

  // Navigation away from our scheme is refused.
  EXPECT_EQ(find("main", "href")["href"], "velmora://app/index.html");
  EXPECT_EQ(find("overlay-2", "href")["href"], "velmora://app/src/overlay.html");

  // Closing the main window hid it; the window and the loop lived on.
  EXPECT_EQ(closes, std::vector<std::string>{"main"});
  EXPECT_TRUE(shell->has_window("main"));
  GtkWindow* main_window = toplevel_titled("test-main");
  ASSERT_NE(main_window, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main_window)));
}

// A page that reports when it has loaded and every `event` it hears.
std::string held_page(std::string_view window, std::string_view event = "test://held") {
  return "<!doctype html><html><body><script>const WINDOW='" + std::string(window) + "';" + "const EVENT='" +
         std::string(event) + "';" + R"JS(
const post = (m) => window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(m));
let nextId = 100;
const report = (args) => post({kind: 'invoke', id: nextId++, name: 'report', args: {from: WINDOW, ...args}});
window.__velmora = {deliver(m) { if (m.kind === 'event') report({event: m.event, payload: m.payload}); }};
post({kind: 'listen', event: EVENT});
report({ready: true});
)JS" + "</script></body></html>";
}

// Files the arguments of a "report" call under the window they came from and
// answers it; that window, or nothing for any other command.
std::optional<std::string> file_report(CommandCall& call, std::map<std::string, std::vector<Json>>& reports) {
  if (call.name != "report") return std::nullopt;
  Json args = std::get<Json>(call.payload);
  const std::string from = args["from"];
  args.erase("from");
  reports[from].push_back(std::move(args));
  call.respond(OrderedJson());
  return from;
}

// A hidden window's page is fetched only when the window is first shown or
// something is sent to it; what was sent before it loaded reaches it in order,
// events only if the page listens for them.
TEST_F(ShellUnderX, HiddenWindowsLoadTheirPageLateAndGetWhatCameBefore) {
  std::vector<std::string> served;
  pages["/index.html"] = held_page("main");
  pages["/src/captions.html"] = held_page("captions");
  pages["/src/fixup.html"] = held_page("fixup");
  ASSERT_NO_FATAL_FAILURE(use_shell_noting_what_it_serves(served));

  std::map<std::string, std::vector<Json>> reports;
  std::vector<std::string> served_before_show;
  shell->set_command_handler([&](CommandCall call) {
    const auto from_window = file_report(call, reports);
    if (!from_window) return false;
    const std::string& from = *from_window;
    // The args filed by file_report just now.
    const Json& args = reports[from].back();
    if (from == "main" && args.contains("ready")) {
      served_before_show = served;
      EXPECT_TRUE(shell->show_window("captions"));
    } else if (from == "captions" && args.contains("ready")) {
      shell->emit("test://held", 1);
      shell->eval_script("fixup", "report({scripted: true});");
      shell->emit("test://unheard", 2);
      shell->emit("test://held", 3);
    } else if (from == "fixup" && args.value("payload", Json()) == 3) {
      shell->exit(0);
    }
    return true;
  });
  const TimeLimit limit(*shell);

  WindowOptions main{
      .label = "main", .page = "index.html", .title = "test-main", .width = 200, .height = 100};
  ASSERT_TRUE(shell->create_window(main));
  const int code = shell->run([&]() -> Result<void> {
    // Both are created hidden, during the loop's setup.
    for (const char* label : {"captions", "fixup"}) {
      VELMORA_TRY(shell->create_window({.label = label,
                                        .page = std::string("src/") + label + ".html",
                                        .width = 200,
                                        .height = 100,
                                        .visible = false}));
    }
    return success();
  });
  EXPECT_EQ(code, 0);

  // Checks against the snapshot taken before captions was shown.
  const auto fetched = [&](const char* path) {
    return std::find(served_before_show.begin(), served_before_show.end(), path) != served_before_show.end();
  };
  EXPECT_TRUE(fetched("/index.html"));
  EXPECT_FALSE(fetched("/src/captions.html"));
  EXPECT_FALSE(fetched("/src/fixup.html"));

  const Json ready = {{"ready", true}};
  const auto heard = [](int n) { return Json{{"event", "test://held"}, {"payload", n}}; };
  // Each page's own ready comes first; then only the events it listens for follow, in order. fixup
  // also gets the script, in its place between them.
  EXPECT_EQ(reports["captions"], (std::vector<Json>{ready, heard(1), heard(3)}));
  EXPECT_EQ(reports["fixup"], (std::vector<Json>{ready, heard(1), Json{{"scripted", true}}, heard(3)}));
}

// A hidden window whose page names what it listens for loads only for those
// events: another event leaves it unloaded (and is not kept for it), while
// one it listens for loads it and still reaches it.
TEST_F(ShellUnderX, OnlyAnEventItsPageListensForLoadsAHiddenWindow) {
  std::vector<std::string> served;
  pages["/index.html"] = held_page("main", "test://main");
  pages["/src/captions.html"] = held_page("captions", "test://held");
  pages["/src/fixup.html"] = held_page("fixup", "test://later");
  ASSERT_NO_FATAL_FAILURE(use_shell_noting_what_it_serves(served));

  std::map<std::string, std::vector<Json>> reports;
  std::vector<std::string> served_before_later;
  shell->set_command_handler([&](CommandCall call) {
    const auto from_window = file_report(call, reports);
    if (!from_window) return false;
    const std::string& from = *from_window;
    const Json& args = reports[from].back();
    if (from == "main" && args.contains("ready")) {
      shell->emit("test://held", 1);
    } else if (from == "captions" && args.contains("event")) {
      served_before_later = served;
      shell->emit("test://later", 2);
    } else if (from == "fixup" && args.contains("event")) {
      shell->exit(0);
    }
    return true;
  });
  const TimeLimit limit(*shell);

  WindowOptions main{
      .label = "main", .page = "index.html", .title = "test-main", .width = 200, .height = 100};
  ASSERT_TRUE(shell->create_window(main));
  const int code = shell->run([&]() -> Result<void> {
    for (const auto& [label, event] :
         {std::pair{"captions", "test://held"}, std::pair{"fixup", "test://later"}}) {
      VELMORA_TRY(shell->create_window({.label = label,
                                        .page = std::string("src/") + label + ".html",
                                        .width = 200,
                                        .height = 100,
                                        .visible = false,
                                        .page_events = std::vector<std::string>{event}}));
    }
    return success();
  });
  EXPECT_EQ(code, 0);

  // At the snapshot captions had been fetched and fixup had not, so held 1 did not load fixup.
  EXPECT_NE(std::find(served_before_later.begin(), served_before_later.end(), "/src/captions.html"),
            served_before_later.end());
  EXPECT_EQ(std::find(served_before_later.begin(), served_before_later.end(), "/src/fixup.html"),
            served_before_later.end());
  const Json ready = {{"ready", true}};
  EXPECT_EQ(reports["captions"], (std::vector<Json>{ready, Json{{"event", "test://held"}, {"payload", 1}}}));
  // fixup hears only later 2: held 1 came before its load and was not kept for it.
  EXPECT_EQ(reports["fixup"], (std::vector<Json>{ready, Json{{"event", "test://later"}, {"payload", 2}}}));
}

// A page's alert, confirm and prompt are the shell's own dialogs: titled
// "velmora", modal over the page's window, the page's text unchanged, and the
// answer (OK, Cancel, a typed text, a closed dialog) reaches the page.
TEST_F(ShellUnderX, PageDialogsAreVelmorasOwnAndAnswerThePage) {
  // Quotes, an em dash, a check mark, HTML tags and %s check that the dialog shows the text
  // exactly as given. Json::dump turns it into a JavaScript string literal below.
  const std::string question = "Delete snippet \"sig — ✓ <b>%s</b>\"? It won't come back.";
  pages["/index.html"] =
      "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>const QUESTION=" +
      Json(question).dump() + ";" + R"JS(
const post = (m) => window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(m));
let nextId = 100;
const report = (args) => post({kind: 'invoke', id: nextId++, name: 'report', args});
window.__velmora = {deliver() {}};
setTimeout(() => {
  report({confirmed: confirm(QUESTION)});
  report({confirmed: confirm(QUESTION)});
  report({answer: prompt('Your name?', 'as given')});
  report({answer: prompt('Your name?', 'as given')});
  alert('Both trigger and expansion are required.');
  report({alerted: true});
}, 0);
)JS" + "</script></body></html>";

  struct Seen {
    std::string text;
    std::string parent_title;
    bool modal = false;
    std::string default_text;  // a prompt's entry
  };
  std::vector<Seen> seen;
  std::vector<Json> reports;
  shell->set_command_handler([&](CommandCall call) {
    if (call.name != "report") return false;
    reports.push_back(std::get<Json>(call.payload));
    call.respond(OrderedJson());
    if (reports.back().contains("alerted")) shell->exit(0);
    return true;
  });
  // Each dialog as it shows, answered in turn: OK, Cancel, a typed text, Cancel, closed.
  const std::function<bool()> answer = [&] {
    GtkWindow* found = toplevel_titled("velmora");
    if (found == nullptr || !GTK_IS_MESSAGE_DIALOG(found) || !gtk_widget_get_mapped(GTK_WIDGET(found)))
      return true;
    Seen dialog;
    gchar* text = nullptr;
    // g_object_get hands over a copy of the text, which g_free releases.
    g_object_get(found, "text", &text, nullptr);
    dialog.text = text ? text : "";
    g_free(text);
    GtkWindow* parent = gtk_window_get_transient_for(found);
    dialog.parent_title = parent ? gtk_window_get_title(parent) : "";
    dialog.modal = gtk_window_get_modal(found);
    GtkEntry* entry = nullptr;
    // A prompt's entry is searched for among the message area's children; confirm and alert have
    // none, so entry stays null.
    GList* children = gtk_container_get_children(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(found))));
    for (GList* it = children; it; it = it->next)
      if (GTK_IS_ENTRY(it->data)) entry = GTK_ENTRY(it->data);
    g_list_free(children);
    if (entry) dialog.default_text = gtk_entry_get_text(entry);
    seen.push_back(dialog);
    // OK on confirm gives true and Cancel gives false. On the prompt, typing then OK gives the
    // text, and Cancel gives null. The alert is closed through its window.
    switch (seen.size()) {
      case 1:
        gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_OK);
        break;
      case 2:
        gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
        break;
      case 3:
        if (entry) gtk_entry_set_text(entry, "typed ✓");
        gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_OK);
        break;
      case 4:
        gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
        break;
      default:
        gtk_window_close(found);
        break;
    }
    return true;
  };
  const TimeLimit limit(*shell);
  WindowOptions main{
      .label = "main", .page = "index.html", .title = "test-dialogs", .width = 400, .height = 300};
  ASSERT_TRUE(shell->create_window(main));
  guint poll = 0;
  const int code = shell->run([&]() -> Result<void> {
    // The source id is kept so the poll can be removed after the loop. Its data is the local
    // answer, which must not be called once this scope ends.
    poll = g_timeout_add(
        50,
        +[](gpointer data) { return (*static_cast<const std::function<bool()>*>(data))() ? TRUE : FALSE; },
        const_cast<std::function<bool()>*>(&answer));
    return success();
  });
  if (poll != 0) g_source_remove(poll);
  EXPECT_EQ(code, 0);

  // Two confirms, two prompts and one alert: five dialogs, all modal and set over the page's
  // window.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].parent_title, "test-dialogs") << i;
    EXPECT_TRUE(seen[i].modal) << i;
  }
  EXPECT_EQ(seen[0].text, question);
  EXPECT_EQ(seen[1].text, question);
  EXPECT_EQ(seen[2].text, "Your name?");
  EXPECT_EQ(seen[2].default_text, "as given");
  EXPECT_EQ(seen[4].text, "Both trigger and expansion are required.");
  EXPECT_EQ(reports, (std::vector<Json>{{{"confirmed", true}},
                                        {{"confirmed", false}},
                                        {{"answer", "typed ✓"}},
                                        {{"answer", nullptr}},
                                        {{"alerted", true}}}));
}

// Visible means on screen: shown and mapped by the window manager, and not
// minimised. Each step acts once, then waits for the answer it expects.
TEST_F(ShellUnderX, AWindowIsVisibleOnlyWhileItIsOnScreen) {
  struct Step {
    const char* name;
    std::function<void()> act;
    bool visible;
  };
  const auto main_window = [] { return toplevel_titled("test-visible"); };
  std::vector<Step> steps = {
      {"mapped after its start", [] {}, true},
      {"hidden", [&] { (void)shell->hide_window("main"); }, false},
      {"shown again", [&] { (void)shell->show_window("main"); }, true},
      {"minimised", [&] { gtk_window_iconify(main_window()); }, false},
      {"restored", [&] { gtk_window_present(main_window()); }, true},
  };
  std::vector<std::string> reached;
  std::size_t next = 0;
  bool acted = false;
  // Polled every 20 ms. std::exchange makes each step act only on its first poll; later polls just
  // wait until visibility matches. After the last step it ends the loop and returns false, which
  // removes the source.
  const std::function<bool()> poll = [&] {
    if (next == steps.size()) return false;
    if (!std::exchange(acted, true)) steps[next].act();
    if (shell->is_window_visible("main") != steps[next].visible) return true;
    reached.emplace_back(steps[next].name);
    acted = false;
    if (++next < steps.size()) return true;
    shell->exit(0);
    return false;
  };
  const TimeLimit limit(*shell);
  WindowOptions main{
      .label = "main", .page = "index.html", .title = "test-visible", .width = 300, .height = 200};
  ASSERT_TRUE(shell->create_window(main));
  const int code = shell->run([&]() -> Result<void> {
    // An unknown label is reported as not visible.
    EXPECT_FALSE(shell->is_window_visible("no-such-window"));
    g_timeout_add(
        20,
        +[](gpointer data) { return (*static_cast<const std::function<bool()>*>(data))() ? TRUE : FALSE; },
        const_cast<std::function<bool()>*>(&poll));
    return success();
  });
  EXPECT_EQ(code, 0);
  std::vector<std::string> all;
  for (const auto& step : steps) all.emplace_back(step.name);
  EXPECT_EQ(reached, all);
}

// What waits for the main page's first paint runs once the page reports it,
// after what the page sent before; asked for later, it runs at once.
TEST_F(ShellUnderX, WhatWaitsForTheFirstPaintRunsOnceThePageReportsIt) {
  // The page sends a command, then reports its paint twice. The step waiting for the paint is
  // expected after the command the page sent before it and to run only once. A wait asked for
  // inside that step runs next.
  pages["/index.html"] =
      "<!doctype html><html><body><script>"
      "window.webkit.messageHandlers.velmora.postMessage(JSON.stringify("
      "{kind: 'invoke', id: 1, name: 'report', args: {}}));"
      "window.webkit.messageHandlers.velmoraPainted.postMessage('');"
      "window.webkit.messageHandlers.velmoraPainted.postMessage('');"
      "</script></body></html>";
  std::vector<std::string> steps;
  shell->set_command_handler([&](CommandCall call) {
    steps.push_back(call.name);
    call.respond(OrderedJson());
    return true;
  });
  const TimeLimit limit(*shell);
  WindowOptions main{
      .label = "main", .page = "index.html", .title = "test-main", .width = 200, .height = 100};
  ASSERT_TRUE(shell->create_window(main));
  const int code = shell->run([&]() -> Result<void> {
    steps.emplace_back("setup");
    shell->after_first_paint(
        [&]() -> Result<void> {
          steps.emplace_back("after paint");
          shell->after_first_paint(
              [&]() -> Result<void> {
                steps.emplace_back("asked after the paint");
                shell->exit(0);
                return success();
              },
              std::chrono::seconds(20));
          return success();
        },
        std::chrono::seconds(20));
    return success();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"setup", "report", "after paint", "asked after the paint"}));
}

// A page that never reports its paint holds nothing up for longer than asked,
// and an error of what waited is as fatal as one of the setup.
TEST_F(ShellUnderX, WhatWaitsForAPaintThatNeverComesRunsAfterTheLimit) {
  // The fixture's index.html never posts to velmoraPainted, so the step can only run when the 300
  // ms limit ends. Its failure ends the loop with kFatalExitCode.
  const TimeLimit limit(*shell);
  WindowOptions main{
      .label = "main", .page = "index.html", .title = "test-main", .width = 200, .height = 100};
  ASSERT_TRUE(shell->create_window(main));
  const auto asked = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> waited;
  const int code = shell->run([&]() -> Result<void> {
    shell->after_first_paint(
        [&]() -> Result<void> {
          // Measured from before run, so the time includes the setup and the page load.
          waited = std::chrono::steady_clock::now() - asked;
          return fail("no tray");
        },
        std::chrono::milliseconds(300));
    return success();
  });
  EXPECT_EQ(code, kFatalExitCode);
  ASSERT_TRUE(waited.has_value());
  EXPECT_GE(*waited, std::chrono::milliseconds(300));
}

// The session's stop request (log-out, kill) ends the loop as Quit does, so
// the program's clean-up after the loop runs.
TEST_F(ShellUnderX, TerminationSignalsEndTheLoopLikeQuit) {
  // The same shell runs its loop once per signal, so each round needs a window with a label of its
  // own. Its TimeLimit ends with the round, so it cannot end a later loop.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const TimeLimit limit(*shell);
    WindowOptions main{.label = "main-" + std::to_string(signal),
                       .page = "index.html",
                       .title = "test-main",
                       .width = 200,
                       .height = 100};
    ASSERT_TRUE(shell->create_window(main));
    // The signal is raised from inside the setup, while the loop runs, and the loop is expected to
    // end with code 0.
    const int code = shell->run([signal]() -> Result<void> {
      ::raise(signal);
      return success();
    });
    EXPECT_EQ(code, 0) << "signal " << signal;
  }
}

// A setup that throws never ran its later steps: as fatal as one that fails.
TEST_F(ShellUnderX, ASetupThatFailsOrThrowsEndsWithTheFatalCode) {
  // A returned failure, a thrown std::exception and a thrown int must all end the run with
  // kFatalExitCode.
  const std::function<Result<void>()> setups[] = {
      []() -> Result<void> { return fail("no tray"); },
      []() -> Result<void> { throw std::runtime_error("a step threw"); },
      []() -> Result<void> { throw 7; },
  };
  int round = 0;
  for (const auto& setup : setups) {
    // Earlier rounds' windows remain in the shell, so each round gets a new label.
    WindowOptions main{.label = "main-" + std::to_string(++round),
                       .page = "index.html",
                       .title = "test-main",
                       .width = 200,
                       .height = 100};
    ASSERT_TRUE(shell->create_window(main));
    EXPECT_EQ(shell->run(setup), kFatalExitCode) << round;
  }
}

}  // namespace
}  // namespace velmora
