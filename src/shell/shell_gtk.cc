// The window shell on GTK 3 and WebKit2GTK. Every GTK and WebKit call runs on
// the main thread (m_main); other threads reach it through post().
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include "base/exception_text.h"
#include "base/log.h"
#include "base/task_queue.h"
#include "base/thread_context.h"
#include "shell/app_icon_gtk.h"
#include "shell/app_scheme_webkit.h"
#include "shell/assets.h"
#include "shell/automation_webkit.h"
#include "shell/bridge.h"
#include "shell/event_listeners.h"
#include "shell/input_order.h"
#include "shell/page_channel.h"
#include "shell/page_dialogs_gtk.h"
#include "shell/page_window_gtk.h"
#include "shell/setup_steps.h"
#include "shell/shell.h"
#include "shell/stall_watch.h"
#include "shell/stall_watch_gtk.h"
#include "shell/window_map.h"

namespace velmora {

namespace {

constexpr const char* kMessageChannel = "velmora";
// Where the web process starts to give back its caches (the memory pressure
// levels are fractions of this); a few small pages at rest need well under it.
constexpr guint kWebProcessMemoryLimitMiB = 160;
constexpr const char* kPaintedChannel = "velmoraPainted";  // the main page's first paint, once

// The key presses a page has seen, counted in a script world of the shell's
// own (the page's scripts neither see nor change the count): only the
// user's, and before any handler of the page can stop them. Asked with
// tellWhenSeen(n), it says once it has seen n, and how far it has come at
// each key until then.
constexpr const char* kKeysWorld = "velmora-keys";
constexpr const char* kKeysChannel = "velmoraKeys";
constexpr const char* kKeyCounter = R"((() => {
  const channel = window.webkit.messageHandlers.velmoraKeys;
  let seen = 0;
  let wanted = 0;
  window.addEventListener('keydown', (event) => {
    if (!event.isTrusted) return;
    seen += 1;
    if (wanted === 0) return;
    channel.postMessage(seen);
    if (seen >= wanted) wanted = 0;
  }, true);
  window.tellWhenSeen = (keys) => {
    if (seen >= keys) channel.postMessage(seen);
    else wanted = keys;
  };
})();)";

struct PageWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  class GtkShell* shell = nullptr;
  std::optional<PageChannel> channel;
  std::optional<InputOrder> input_order;
  guint input_order_timer = 0;
  std::optional<StallWatch::Scope> painting;  // from the frame's before-paint to its after-paint

  std::string uri;
  bool load_started = false;

  WindowShape shape;
};

class GtkShell final : public Shell, private PageHost {
 public:
  GtkShell(bool debug_tools, AssetLookup assets)
      : m_debug_tools(debug_tools),
        m_assets(std::move(assets)),
        m_first_paint({.run_soon =
                           [this](SetupHook step) {
                             post(unretained(this, [this, step = std::move(step)] { run_setup(step); }));
                           },
                       .start_timer =
                           [this](std::chrono::milliseconds limit) {
                             m_main.assert_here("GtkShell::start_paint_timer");
                             start_paint_timer(limit);
                           },
                       .stop_timer =
                           [this] {
                             m_main.assert_here("GtkShell::stop_paint_timer");
                             stop_paint_timer();
                           }}),
        m_posted(
            "main-loop", [this] { return g_idle_add(&GtkShell::run_posted, this); },
            [](TaskQueue::Request source) { g_source_remove(source); }) {
    // The pages are a few small local documents: past a modest footprint the
    // web process drops its caches rather than growing.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
    // The pages keep nothing (no cookies, storage or cache of their own), so
    // WebKit keeps nothing on disk either: no folder of its own beside the
    // user's files for others to read.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    m_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                                "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    // The smallest model that keeps a memory cache: without one a page asks
    // again for every file it preloaded. Nothing is kept on disk.
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    register_app_scheme(m_context, m_assets);
    m_automated = allow_automation(m_context, &m_first_view) ? TRUE : FALSE;
    if (GdkScreen* screen = gdk_screen_get_default())
      m_composited_handler =
          g_signal_connect(screen, "composited-changed", G_CALLBACK(&GtkShell::on_composited_changed), this);
  }

  // Main thread, once the loop has ended and nothing posts any more.
  ~GtkShell() override {
    m_main.assert_here("GtkShell::~GtkShell");
    if (m_composited_handler != 0)
      g_signal_handler_disconnect(gdk_screen_get_default(), m_composited_handler);
    m_closing = true;
    for (PageWindow* page : m_windows.windows()) {
      if (page->window) gtk_widget_destroy(page->window);
    }
    m_windows.clear();
    g_object_unref(m_context);
  }

  // ---- any thread --------------------------------------------------------

  void emit(std::string_view event, const Json& payload) override {
    deliver_event(event, payload, bridge::event_script(event, payload));
  }

  void emit_ordered(std::string_view event, const OrderedJson& payload) override {
    deliver_event(event, Json::parse(json_dump(payload)), bridge::event_script(event, payload));
  }

  void deliver_event(std::string_view event, const Json& payload, std::string script) {
    m_listeners.notify(event, payload);
    post(unretained(this, [this, event = std::string(event), script = std::move(script)] {
      m_main.assert_here("GtkShell::deliver_event");
      const auto named = m_stall_watch.scope("event " + event);
      for (PageWindow* window : m_windows.windows()) {
        if (window->window) window->channel->deliver_event(event, script);
      }
    }));
  }

  // The one use of the windows off the main thread: the map's labels are
  // under its own lock.
  std::vector<std::string> window_labels() override NO_THREAD_SAFETY_ANALYSIS { return m_windows.labels(); }

  void eval_script(std::string_view label, const std::string& script) override {
    post(unretained(this, [this, label = std::string(label), script] {
      m_main.assert_here("Shell::eval_script");
      if (auto* window = find(label)) window->channel->run_script(script);
    }));
  }

  void listen(std::string event, Listener listener) override {
    m_listeners.add(std::move(event), std::move(listener));
  }

  void post(PostedTask task) override { m_posted.post(std::move(task)); }

  static gboolean run_posted(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->m_main.assert_here("GtkShell::run_posted");
    const auto named = shell->m_stall_watch.scope("posted tasks");
    shell->m_posted.drain();
    return G_SOURCE_REMOVE;
  }

  bool runs_tasks_here() const override { return m_main.runs_tasks_here(); }

  void exit(int code) override {
    m_exit_code = code;
    post(detached([] { gtk_main_quit(); }));
  }

  // ---- before run --------------------------------------------------------

  void set_command_handler(CommandHandler handler) override {
    m_main.assert_here("Shell::set_command_handler");
    m_commands = std::move(handler);
  }
  void set_close_handler(CloseHandler handler) override {
    m_main.assert_here("Shell::set_close_handler");
    m_close = std::move(handler);
  }
  void set_quit_handler(std::function<void()> handler) override {
    m_main.assert_here("Shell::set_quit_handler");
    m_quit = std::move(handler);
  }

  int run(SetupHook setup) override {
    m_main.assert_here("Shell::run");
    // The main window exists before the loop runs; Ctrl+Q quits from it.
    if (PageWindow* window = find("main")) add_quit_chord(*window);
    post(unretained(this, [this, setup = std::move(setup)] { run_setup(setup); }));
    // A stop asked by the session (log-out, kill) ends like Quit, so the code
    // after the loop still puts back what the program changed on the desktop.
    std::vector<guint> signal_sources;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources.push_back(g_unix_signal_add(
          signal,
          +[](gpointer data) -> gboolean {
            log_info("Stopping at the session's request");
            static_cast<GtkShell*>(data)->exit(0);
            return G_SOURCE_CONTINUE;
          },
          this));
    }
    GSource* turns = new_loop_turns(m_stall_watch);
    g_source_attach(turns, nullptr);
    gdk_event_handler_set(&GtkShell::on_toolkit_event, this, nullptr);
    gtk_main();
    // The shell goes before GTK does: GTK's own handling again, unnamed.
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    g_source_destroy(turns);
    g_source_unref(turns);
    for (guint source : signal_sources) g_source_remove(source);
    m_first_paint.cancel();
    return m_exit_code;
  }

  void after_first_paint(SetupHook step, std::chrono::milliseconds at_most) override {
    m_main.assert_here("Shell::after_first_paint");
    m_first_paint.wait(std::move(step), at_most);
  }

  // ---- main thread -------------------------------------------------------

  // Ctrl+Q, taken by the window before its page sees the key.
  void add_quit_chord(PageWindow& window) REQUIRES(m_main) {
    GtkAccelGroup* chords = gtk_accel_group_new();
    GClosure* on_chord = g_cclosure_new(
        G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
          shell->m_main.assert_here("GtkShell's Ctrl+Q");
          if (!shell->m_quit) return FALSE;
          try {
            shell->m_quit();
          } catch (...) {
            log_error("quit by Ctrl+Q failed: {}", exception_text(std::current_exception()));
          }
          return TRUE;
        }),
        this, nullptr);
    gtk_accel_group_connect(chords, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{}, on_chord);
    gtk_window_add_accel_group(GTK_WINDOW(window.window), chords);
    g_object_unref(chords);
  }

  Result<void> create_window(const WindowOptions& options) override {
    m_main.assert_here("Shell::create_window");
    if (m_windows.find(options.label)) return fail("a window labelled {} already exists", options.label);
    auto page = std::make_unique<PageWindow>();
    page->label = options.label;
    page->shell = this;
    page->channel.emplace(options.label, options.page_events, static_cast<PageHost&>(*this));

    auto* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(&GtkShell::on_message),
                     page.get());
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
    count_keys_seen(content, *page);
    const bool first = m_first_view == nullptr;
    if (first) {
      g_signal_connect(content, "script-message-received::velmoraPainted", G_CALLBACK(&GtkShell::on_painted),
                       page.get());
      webkit_user_content_manager_register_script_message_handler(content, kPaintedChannel);
    }

    // Every view after the first is related to it, so all pages share one web process.
    // A related view is driven by WebDriver exactly when the first one is.
    WebKitWebView* view =
        m_first_view ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", m_first_view,
                                                    "user-content-manager", content, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                                    "user-content-manager", content,
                                                    "is-controlled-by-automation", m_automated, nullptr));
    g_object_unref(content);
    if (view == nullptr) return fail("could not create the web view of {}", options.label);
    if (first) m_first_view = view;

    set_up_page_view(view, m_debug_tools);
    keep_in_app(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), page.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_ended), page.get());
    use_own_script_dialogs(view);

    page->shape = shape_of(options);

    GtkWidget* window = new_page_window(options, page->shape, view);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), page.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), page.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), page.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), page.get());
    g_signal_connect(window, "realize", G_CALLBACK(&GtkShell::on_realize), page.get());

    page->window = window;
    page->view = view;
    page->uri = app_page_uri(options.page);
    apply_shape(page->window, page->shape);
    gtk_widget_show(GTK_WIDGET(view));
    // A hidden window's page waits until the window is first shown or sent
    // something its page needs, so windows rarely opened cost nothing until then.
    // Before it is shown, so that the page is laid out once, at its final size.
    if (options.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (options.visible) {
      start_load(*page);
      gtk_widget_show(window);
    }

    m_windows.add(options.label, std::move(page));
    return success();
  }

  bool has_window(std::string_view label) override {
    m_main.assert_here("Shell::has_window");
    return find(label) != nullptr;
  }

  Result<void> show_window(std::string_view label) override {
    m_main.assert_here("Shell::show_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    start_load(*window);
    gtk_widget_show(window->window);
    return success();
  }

  Result<void> hide_window(std::string_view label) override {
    m_main.assert_here("Shell::hide_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    // A compositing manager could still draw a frame of the window while it
    // unmaps, once its page has stopped drawing: black where the page is
    // see-through. Unseen while it goes, it is whole again for its next show.
    gtk_widget_set_opacity(window->window, 0.0);
    gtk_widget_hide(window->window);
    gtk_widget_set_opacity(window->window, 1.0);
    return success();
  }

  Result<void> focus_window(std::string_view label) override {
    m_main.assert_here("Shell::focus_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    start_load(*window);
    gtk_window_present(GTK_WINDOW(window->window));
    return success();
  }

  Result<void> maximize_window(std::string_view label) override {
    m_main.assert_here("Shell::maximize_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    start_load(*window);
    gtk_window_maximize(GTK_WINDOW(window->window));
    return success();
  }

  Result<void> set_ignore_mouse(std::string_view label, bool ignore) override {
    m_main.assert_here("Shell::set_ignore_mouse");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    window->shape.ignores_mouse = ignore;
    apply_shape(window->window, window->shape);
    return success();
  }

  bool is_window_visible(std::string_view label) override {
    m_main.assert_here("Shell::is_window_visible");
    auto* window = find(label);
    if (!window || !gtk_widget_get_visible(window->window)) return false;
    // A shown window is on screen only once the window manager has mapped
    // it, and it stays shown when minimised.
    GdkWindow* surface = gtk_widget_get_window(window->window);
    if (surface == nullptr) return false;
    return (gdk_window_get_state(surface) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
  }

  Result<std::vector<MonitorInfo>> monitors() override {
    m_main.assert_here("Shell::monitors");
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::vector<MonitorInfo> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(describe(gdk_display_get_monitor(display, i)));
    return list;
  }

  Result<std::optional<MonitorInfo>> primary_monitor() override {
    m_main.assert_here("Shell::primary_monitor");
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr) return std::optional<MonitorInfo>{};
    return std::optional<MonitorInfo>{describe(primary)};
  }

 private:
  static MonitorInfo describe(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GTK reports application pixels; the rest of velmora thinks in physical ones.
    return {area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
            static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
  }

  PageWindow* find(std::string_view label) REQUIRES(m_main) {
    PageWindow* window = m_windows.find(label);
    return window == nullptr || window->window == nullptr ? nullptr : window;
  }

  // ---- keeping a window's clicks behind its keys (main thread) -------------

  void count_keys_seen(WebKitUserContentManager* content, PageWindow& page) REQUIRES(m_main) {
    g_signal_connect(content, "script-message-received::velmoraKeys", G_CALLBACK(&GtkShell::on_keys_seen),
                     &page);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kKeysChannel, kKeysWorld);
    WebKitUserScript* counter = webkit_user_script_new_for_world(
        kKeyCounter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kKeysWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, counter);
    webkit_user_script_unref(counter);
    page.input_order.emplace(InputOrder::Hooks{
        .ask_page =
            [&page](std::uint64_t keys) {
              if (page.view == nullptr) return;
              const std::string script = fmt::format("tellWhenSeen({});", keys);
              webkit_web_view_evaluate_javascript(page.view, script.c_str(),
                                                  static_cast<gssize>(script.size()), kKeysWorld, nullptr,
                                                  nullptr, nullptr, nullptr);
            },
        .start_timer =
            [&page](std::chrono::milliseconds after) {
              if (page.input_order_timer != 0) g_source_remove(page.input_order_timer);
              page.input_order_timer =
                  g_timeout_add(static_cast<guint>(after.count()), &GtkShell::on_keys_not_seen, &page);
            },
        .stop_timer =
            [&page] {
              if (page.input_order_timer != 0) g_source_remove(page.input_order_timer);
              page.input_order_timer = 0;
            },
    });
  }

  // A frame's layout and drawing, named for a stall's report.
  static void on_realize(GtkWidget* widget, gpointer data) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock == nullptr) return;
    g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       auto* page = static_cast<PageWindow*>(data);
                       page->shell->m_main.assert_here("GtkShell's before-paint");
                       page->painting.emplace(page->shell->m_stall_watch, "frame of window " + page->label);
                     }),
                     data);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       static_cast<PageWindow*>(data)->painting.reset();
                     }),
                     data);
  }

  static void on_keys_seen(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* page = static_cast<PageWindow*>(data);
    page->shell->m_main.assert_here("GtkShell::on_keys_seen");
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!page->input_order || !jsc_value_is_number(value)) return;
    const double keys = jsc_value_to_double(value);
    if (!(keys >= 0 && keys < 9e15)) return;
    page->input_order->page_has_seen(static_cast<std::uint64_t>(keys));
  }

  static gboolean on_keys_not_seen(gpointer data) {
    auto* page = static_cast<PageWindow*>(data);
    page->shell->m_main.assert_here("GtkShell::on_keys_not_seen");
    page->input_order_timer = 0;
    log_warn("window {}: its page did not see every key before a click; the click goes on", page->label);
    page->input_order->give_up();
    return G_SOURCE_REMOVE;
  }

  static InputOrder::Input input_of(GdkEventType type) {
    switch (type) {
      case GDK_KEY_PRESS:
        return InputOrder::Input::KeyPress;
      case GDK_BUTTON_PRESS:
        return InputOrder::Input::ButtonPress;
      default:
        return InputOrder::Input::Other;
    }
  }

  static bool is_input(GdkEventType type) {
    switch (type) {
      case GDK_KEY_PRESS:
      case GDK_KEY_RELEASE:
      case GDK_BUTTON_PRESS:
      case GDK_2BUTTON_PRESS:
      case GDK_3BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
      case GDK_MOTION_NOTIFY:
      case GDK_SCROLL:
        return true;
      default:
        return false;
    }
  }

  // The page window a user's input event is for, if any.
  PageWindow* input_window(GdkEvent* event) REQUIRES(m_main) {
    if (!is_input(event->type)) return nullptr;
    GtkWidget* widget = gtk_get_event_widget(event);
    if (widget == nullptr) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    for (PageWindow* page : m_windows.windows())
      if (page->window == top && page->input_order) return page;
    return nullptr;
  }

  // Hands `event` to GTK now, or keeps a copy for when its window's page has
  // seen the keys typed before it.
  void dispatch_in_order(GdkEvent* event) REQUIRES(m_main) {
    PageWindow* page = input_window(event);
    if (page == nullptr) return gtk_main_do_event(event);
    const InputOrder::Input input = input_of(event->type);
    if (page->input_order->goes_now(input)) return gtk_main_do_event(event);
    std::shared_ptr<GdkEvent> copy(gdk_event_copy(event), &gdk_event_free);
    page->input_order->hold(input, [copy] { gtk_main_do_event(copy.get()); });
  }

  static void start_load(PageWindow& window) {
    if (window.load_started) return;
    window.load_started = true;
    webkit_web_view_load_uri(window.view, window.uri.c_str());
  }

  static void evaluate(PageWindow& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- what the pages' channels ask of their windows (main thread) -------

  void start_load(std::string_view label) override {
    m_main.assert_here("PageHost::start_load");
    if (auto* window = find(label)) start_load(*window);
  }

  void evaluate(std::string_view label, const std::string& script) override {
    m_main.assert_here("PageHost::evaluate");
    if (auto* window = find(label)) evaluate(*window, script);
  }

  // Any thread.
  void send(std::string label, std::string script) override {
    post(unretained(this, [this, label = std::move(label), script = std::move(script)] {
      m_main.assert_here("PageHost::send");
      if (auto* window = find(label)) evaluate(*window, script);
    }));
  }

  bool call_command(CommandCall call) override {
    m_main.assert_here("PageHost::call_command");
    const auto named = m_stall_watch.scope("command " + call.name);
    return m_commands && m_commands(std::move(call));
  }

  void begin_drag(std::string_view label) override {
    m_main.assert_here("PageHost::begin_drag");
    if (auto* window = find(label)) begin_drag(*window);
  }

  void set_visible_area(std::string_view label, const bridge::VisibleArea& area) override {
    m_main.assert_here("PageHost::set_visible_area");
    auto* window = find(label);
    if (!window) return;
    window->shape.visible_area = area;
    apply_shape(window->window, window->shape);
  }

  static void begin_drag(PageWindow& window) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window.window), 1, x, y, GDK_CURRENT_TIME);
  }

  void pick_folder(std::string_view label, const bridge::PickFolder& request, FolderChosen chosen) override {
    m_main.assert_here("PageHost::pick_folder");
    auto* window = find(label);
    if (!window) return;
    velmora::pick_folder(window->window, request, std::move(chosen));
  }

  // ---- GTK and WebKit callbacks (main thread) ------------------------------

  // Every toolkit event, on its way to GTK as before, named for a stall's report.
  static void on_toolkit_event(GdkEvent* event, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->m_main.assert_here("GtkShell::on_toolkit_event");
    const auto named = shell->m_stall_watch.scope(event_kind(event->type));
    shell->dispatch_in_order(event);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    try {
      window->channel->handle(text);
    } catch (const std::exception& e) {
      log_error("bridge message failed: {}", e.what());
    }
    g_free(text);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    GtkShell* shell = window->shell;
    shell->m_main.assert_here("GtkShell::on_delete");
    return shell->m_close && shell->m_close(window->label) ? TRUE : FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    notify_focus(*static_cast<PageWindow*>(data), true);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    notify_focus(*static_cast<PageWindow*>(data), false);
    return FALSE;
  }

  static void notify_focus(PageWindow& window, bool focused) { window.channel->focus_changed(focused); }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && window->input_order) window->input_order->page_replaced();
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A failed load finishes too: what was held is then dropped by the page's
    // absence rather than kept for ever.
    window->channel->page_loaded();
  }

  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                           : "it was ended";
    log_error("the web process of window {} stopped: {}", static_cast<PageWindow*>(data)->label, why);
  }

  static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    GtkShell* shell = static_cast<PageWindow*>(data)->shell;
    shell->m_main.assert_here("GtkShell::on_painted");
    shell->m_first_paint.painted();
  }

  void start_paint_timer(std::chrono::milliseconds limit) REQUIRES(m_main) {
    stop_paint_timer();
    m_paint_timer = g_timeout_add(static_cast<guint>(limit.count()), &GtkShell::on_paint_overdue, this);
  }

  void stop_paint_timer() REQUIRES(m_main) {
    if (m_paint_timer != 0) g_source_remove(m_paint_timer);
    m_paint_timer = 0;
  }

  static gboolean on_paint_overdue(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->m_main.assert_here("GtkShell::on_paint_overdue");
    shell->m_paint_timer = 0;
    shell->m_first_paint.time_up();
    return G_SOURCE_REMOVE;
  }

  void run_setup(const SetupHook& step) {
    if (run_setup_step(step)) return;
    m_exit_code = kFatalExitCode;
    gtk_main_quit();
  }

  static void on_composited_changed(GdkScreen*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->m_main.assert_here("GtkShell::on_composited_changed");
    for (PageWindow* window : shell->m_windows.windows()) {
      if (window->window) apply_shape(window->window, window->shape);
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    GtkShell* shell = window->shell;
    shell->m_main.assert_here("GtkShell::on_destroy");
    // Input held for the window goes with it, and nothing waits for its page.
    window->input_order.reset();
    window->painting.reset();
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window->window))
      g_signal_handlers_disconnect_by_data(clock, window);
    if (window->input_order_timer != 0) g_source_remove(window->input_order_timer);
    window->input_order_timer = 0;
    const std::string label = window->label;
    window->window = nullptr;
    window->view = nullptr;
    if (shell->m_closing) return;
    // The PageWindow is the signal's user data: free it only after GTK is done.
    shell->post(unretained(shell, [shell, label] {
      shell->m_main.assert_here("GtkShell::on_destroy");
      shell->m_windows.erase(label);
    }));
  }

  const ThreadContext m_main;  // the thread that made the shell runs its loop
  bool m_debug_tools;
  AssetLookup m_assets;
  WebKitWebContext* m_context = nullptr;
  // The main window's: it is created first.
  WebKitWebView* m_first_view GUARDED_BY(m_main) = nullptr;
  gboolean m_automated = FALSE;
  CommandHandler m_commands GUARDED_BY(m_main);
  CloseHandler m_close GUARDED_BY(m_main);
  std::function<void()> m_quit GUARDED_BY(m_main);
  WindowMap<PageWindow> m_windows GUARDED_BY(m_main);
  std::atomic<int> m_exit_code{0};

  bool m_closing GUARDED_BY(m_main) = false;
  FirstPaintWait m_first_paint GUARDED_BY(m_main);
  guint m_paint_timer GUARDED_BY(m_main) = 0;
  gulong m_composited_handler = 0;

  EventListeners m_listeners;
  StallWatch m_stall_watch GUARDED_BY(m_main){
      {.report = [](const std::string& text) { log_info("{}", text); }}};
  TaskQueue m_posted;  // last: its tasks may reach everything above
};

}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(bool debug_tools, AssetLookup assets) {
  // The pages are drawn without GL compositing: it gains a few small pages
  // nothing, costs the web process a GL stack, and here it shows no page at
  // all (a black or empty window where a page should be). The per-view
  // setting for it crashes a web process that several views share, so the
  // web process, which inherits our environment, is told as a whole. Set
  // before the first web process starts; a value the user gave is kept.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  // The pages' scripts run in the interpreter only: a few small pages gain
  // nothing from compiled code, and the compilers' threads and code cost the
  // web process several MiB for as long as it runs. Told the same way.
  g_setenv("JSC_useJIT", "0", FALSE);
  // Keep the C locale: fixed texts and number formats must not follow the user's locale.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  set_default_window_icon();
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(debug_tools, std::move(assets)));
}

}  // namespace velmora
