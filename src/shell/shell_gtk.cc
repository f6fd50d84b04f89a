// The window shell on GTK 3 and WebKit2GTK. Every GTK and WebKit call runs on
// the main thread; other threads reach it through post().
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/exception_text.h"
#include "base/log.h"
#include "base/threads.h"
#include "shell/app_icon_gtk.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace velmora {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kOrigin = "velmora://app/";
constexpr const char* kMessageChannel = "velmora";
// Where the web process starts to give back its caches (the memory pressure
// levels are fractions of this); a few small pages at rest need well under it.
constexpr guint kWebProcessMemoryLimitMiB = 160;
constexpr const char* kPaintedChannel = "velmoraPainted";  // the main page's first paint, once

// What reached a page before it had loaded, in the order it came.
struct HeldDelivery {
  std::optional<std::string> event;  // an application event, delivered only if the page listens for it
  std::string script;
};

// Generous: a page loads in well under a second, and what is held meanwhile is
// a handful of events. The bound only stops a page that never loads from
// holding without end.
constexpr std::size_t kMaxHeldDeliveries = 4096;

struct PageWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::set<std::string, std::less<>> listened;
  std::optional<std::set<std::string, std::less<>>> page_events;  // what the page will listen for, if known
  class GtkShell* shell = nullptr;

  std::string uri;
  bool load_started = false;
  bool loaded = false;
  std::deque<HeldDelivery> held;

  int width = 0;  // the fixed size of a window that cannot be resized
  int height = 0;
  std::optional<double> round_diameter;
  bool shaped_by_page = false;
  std::optional<bridge::VisibleArea> visible_area;  // where the page draws, as it last said
  bool ignores_mouse = false;
};

// The pixels whose centre lies within the circle of `diameter` centred in a
// width × height window.
cairo_region_t* circle_region(int width, int height, double diameter) {
  cairo_region_t* region = cairo_region_create();
  const double radius = diameter / 2;
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  for (int y = 0; y < height; ++y) {
    const double dy = y + 0.5 - cy;
    if (std::abs(dy) >= radius) continue;
    const double half = std::sqrt(radius * radius - dy * dy);
    const int left = static_cast<int>(std::ceil(cx - half - 0.5));
    const int right = static_cast<int>(std::floor(cx + half - 0.5));
    if (right < left) continue;
    const cairo_rectangle_int_t row{left, y, right - left + 1, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

// The pixels of the rounded rectangle `area` (corners of its radius, within
// its half size), clipped to a width × height window.
cairo_region_t* rounded_region(int width, int height, const bridge::VisibleArea& area) {
  cairo_region_t* region = cairo_region_create();
  const int left = std::max(0, static_cast<int>(std::floor(area.x)));
  const int top = std::max(0, static_cast<int>(std::floor(area.y)));
  const int right = std::min(width, static_cast<int>(std::ceil(area.x + area.width)));
  const int bottom = std::min(height, static_cast<int>(std::ceil(area.y + area.height)));
  const double radius = std::min({area.radius, area.width / 2, area.height / 2});
  for (int y = top; y < bottom; ++y) {
    // How far this row's ends are pulled in by a corner's arc.
    const double centre_y = y + 0.5;
    const double from_edge = std::min(centre_y - area.y, area.y + area.height - centre_y);
    double inset = 0;
    if (from_edge < radius) {
      const double dy = radius - from_edge;
      inset = radius - std::sqrt(std::max(0.0, radius * radius - dy * dy));
    }
    const int row_left = std::max(left, static_cast<int>(std::lround(area.x + inset)));
    const int row_right = std::min(right, static_cast<int>(std::lround(area.x + area.width - inset)));
    if (row_right <= row_left) continue;
    const cairo_rectangle_int_t row{row_left, y, row_right - row_left, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

bool is_web_url(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

void open_in_browser(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    log_error("Failed to open link: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

class GtkShell final : public Shell {
 public:
  GtkShell(bool debug_tools, AssetLookup assets) : m_debug_tools(debug_tools), m_assets(std::move(assets)) {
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
    webkit_web_context_register_uri_scheme(m_context, kScheme, &GtkShell::serve_asset, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    allow_automation();
    if (GdkScreen* screen = gdk_screen_get_default())
      m_composited_handler =
          g_signal_connect(screen, "composited-changed", G_CALLBACK(&GtkShell::on_composited_changed), this);
  }

  // Main thread, once the loop has ended and nothing posts any more.
  ~GtkShell() override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "GtkShell::~GtkShell");
    {
      std::lock_guard lock(m_posted_mutex);
      if (m_posted_source != 0) g_source_remove(m_posted_source);
      m_posted_source = 0;
      m_posted.clear();
    }
    if (m_composited_handler != 0)
      g_signal_handler_disconnect(gdk_screen_get_default(), m_composited_handler);
    m_closing = true;
    for (auto& [label, page] : m_windows) {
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
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(m_listeners_mutex);
      const auto range = m_listeners.equal_range(std::string(event));
      for (auto it = range.first; it != range.second; ++it) listeners.push_back(it->second);
    }
    for (const auto& listener : listeners) {
      try {
        listener(payload);
      } catch (...) {
        log_error("listener for {} failed", event);
      }
    }
    post([this, event = std::string(event), script = std::move(script)] {
      for (const auto& [label, window] : m_windows) {
        if (window->window == nullptr || !page_may(label, PageFacility::Events)) continue;
        // A page not loaded yet has not said what it listens for: it gets the
        // event once it has. An event it will not listen for must not load it.
        if (!window->loaded) {
          if (!window->page_events || window->page_events->contains(event))
            hold(*window, HeldDelivery{event, script});
        } else if (window->listened.contains(event)) {
          evaluate(*window, script);
        }
      }
    });
  }

  std::vector<std::string> window_labels() override {
    std::lock_guard lock(m_labels_mutex);
    return m_labels;
  }

  void eval_script(std::string_view label, const std::string& script) override {
    post([this, label = std::string(label), script] {
      if (auto* window = find(label)) run_script(*window, script);
    });
  }

  void listen(std::string event, Listener listener) override {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.emplace(std::move(event), std::move(listener));
  }

  // One idle source at a time drains the posted tasks, so the destructor can
  // drop what never ran.
  void post(Task task) override {
    std::lock_guard lock(m_posted_mutex);
    m_posted.push_back(std::move(task));
    if (m_posted_source == 0) m_posted_source = g_idle_add(&GtkShell::run_posted, this);
  }

  static gboolean run_posted(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::deque<Task> tasks;
    {
      std::lock_guard lock(self->m_posted_mutex);
      tasks.swap(self->m_posted);
      self->m_posted_source = 0;
    }
    for (const auto& task : tasks) {
      try {
        task();
      } catch (const std::exception& e) {
        log_error("main-loop task failed: {}", e.what());
      } catch (...) {
        log_error("main-loop task failed");
      }
    }
    return G_SOURCE_REMOVE;
  }

  bool runs_tasks_here() const override { return m_main.runs_tasks_here(); }

  void exit(int code) override {
    m_exit_code = code;
    post([] { gtk_main_quit(); });
  }

  // ---- before run --------------------------------------------------------

  void set_command_handler(CommandHandler handler) override { m_commands = std::move(handler); }
  void set_close_handler(CloseHandler handler) override { m_close = std::move(handler); }
  void set_quit_handler(std::function<void()> handler) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::set_quit_handler");
    m_quit = std::move(handler);
  }

  int run(SetupHook setup) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::run");
    // The main window exists before the loop runs; Ctrl+Q quits from it.
    if (PageWindow* window = find("main")) add_quit_chord(*window);
    post([this, setup = std::move(setup)] { run_setup_step(setup); });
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
    gtk_main();
    for (guint source : signal_sources) g_source_remove(source);
    if (m_after_paint_timer != 0) g_source_remove(m_after_paint_timer);
    m_after_paint_timer = 0;
    m_after_paint = nullptr;
    return m_exit_code;
  }

  void after_first_paint(SetupHook step, std::chrono::milliseconds at_most) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::after_first_paint");
    if (m_painted_reported) {
      post([this, step = std::move(step)] { run_setup_step(step); });
      return;
    }
    m_after_paint = std::move(step);
    if (m_after_paint_timer != 0) g_source_remove(m_after_paint_timer);
    m_after_paint_timer =
        g_timeout_add(static_cast<guint>(at_most.count()), &GtkShell::on_paint_overdue, this);
  }

  // ---- main thread -------------------------------------------------------

  // Ctrl+Q, taken by the window before its page sees the key.
  void add_quit_chord(PageWindow& window) {
    GtkAccelGroup* chords = gtk_accel_group_new();
    GClosure* on_chord = g_cclosure_new(
        G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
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
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::create_window");
    if (m_windows.contains(options.label)) return fail("a window labelled {} already exists", options.label);
    auto page = std::make_unique<PageWindow>();
    page->label = options.label;
    page->shell = this;

    auto* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(&GtkShell::on_message),
                     page.get());
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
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

    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, m_debug_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), page.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), page.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_ended), page.get());
    g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), page.get());
    if (!m_debug_tools) g_signal_connect(view, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);

    page->width = static_cast<int>(std::lround(options.width));
    page->height = static_cast<int>(std::lround(options.height));
    page->round_diameter = options.round_diameter;
    page->shaped_by_page = options.shaped_by_page;
    if (options.page_events)
      page->page_events.emplace(options.page_events->begin(), options.page_events->end());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), page->width, page->height);
    if (!options.resizable) {
      gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
      gtk_widget_set_size_request(GTK_WIDGET(view), page->width, page->height);
    }
    if (options.min_size) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(std::lround(options.min_size->x));
      geometry.min_height = static_cast<int>(std::lround(options.min_size->y));
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.position) {
      gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(options.position->x)),
                      static_cast<int>(std::lround(options.position->y)));
    }
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), options.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), options.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), options.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focused && options.focusable);
    if (!options.focusable) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    if (options.transparent) {
      // The window's own background is never painted and the page's shows
      // through; with a compositing manager, so does the desktop wherever the
      // page draws nothing.
      gtk_widget_set_app_paintable(window, TRUE);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), page.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), page.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), page.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), page.get());

    page->window = window;
    page->view = view;
    page->uri = kOrigin + options.page;
    apply_shape(*page);
    gtk_widget_show(GTK_WIDGET(view));
    // A hidden window's page waits until the window is first shown or sent
    // something its page needs, so windows rarely opened cost nothing until then.
    // Before it is shown, so that the page is laid out once, at its final size.
    if (options.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (options.visible) {
      start_load(*page);
      gtk_widget_show(window);
    }

    m_windows.emplace(options.label, std::move(page));
    refresh_labels();
    return success();
  }

  bool has_window(std::string_view label) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::has_window");
    return find(label) != nullptr;
  }

  Result<void> show_window(std::string_view label) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::show_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    start_load(*window);
    gtk_widget_show(window->window);
    return success();
  }

  Result<void> hide_window(std::string_view label) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::hide_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    gtk_widget_hide(window->window);
    return success();
  }

  Result<void> focus_window(std::string_view label) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::focus_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    start_load(*window);
    gtk_window_present(GTK_WINDOW(window->window));
    return success();
  }

  Result<void> maximize_window(std::string_view label) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::maximize_window");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    start_load(*window);
    gtk_window_maximize(GTK_WINDOW(window->window));
    return success();
  }

  Result<void> set_ignore_mouse(std::string_view label, bool ignore) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::set_ignore_mouse");
    auto* window = find(label);
    if (!window) return fail("window {} not found", label);
    window->ignores_mouse = ignore;
    apply_shape(*window);
    return success();
  }

  bool is_window_visible(std::string_view label) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::is_window_visible");
    auto* window = find(label);
    if (!window || !gtk_widget_get_visible(window->window)) return false;
    // A shown window is on screen only once the window manager has mapped
    // it, and it stays shown when minimised.
    GdkWindow* surface = gtk_widget_get_window(window->window);
    if (surface == nullptr) return false;
    return (gdk_window_get_state(surface) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
  }

  Result<std::vector<MonitorInfo>> monitors() override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::monitors");
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::vector<MonitorInfo> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(describe(gdk_display_get_monitor(display, i)));
    return list;
  }

  Result<std::optional<MonitorInfo>> primary_monitor() override {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "Shell::primary_monitor");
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

  PageWindow* find(std::string_view label) {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, "GtkShell::find");
    const auto it = m_windows.find(label);
    return it == m_windows.end() || it->second->window == nullptr ? nullptr : it->second.get();
  }

  void refresh_labels() {
    std::lock_guard lock(m_labels_mutex);
    m_labels.clear();
    for (const auto& [label, window] : m_windows) m_labels.push_back(label);
  }

  static void start_load(PageWindow& window) {
    if (window.load_started) return;
    window.load_started = true;
    webkit_web_view_load_uri(window.view, window.uri.c_str());
  }

  // Main thread. Held until the page has loaded (and so registered what it
  // listens for), then delivered in the order they came.
  static void hold(PageWindow& window, HeldDelivery delivery) {
    if (window.held.size() >= kMaxHeldDeliveries) {
      log_error("window {} has not loaded its page; dropping what was sent to it first", window.label);
      window.held.pop_front();
    }
    window.held.push_back(std::move(delivery));
    start_load(window);
  }

  static void run_script(PageWindow& window, const std::string& script) {
    if (window.loaded) {
      evaluate(window, script);
    } else {
      hold(window, HeldDelivery{std::nullopt, script});
    }
  }

  static void deliver_held(PageWindow& window) {
    std::deque<HeldDelivery> held;
    held.swap(window.held);
    for (const auto& delivery : held) {
      if (!delivery.event || window.listened.contains(*delivery.event)) evaluate(window, delivery.script);
    }
  }

  // A round window shows only its circle, and a page that says where it draws
  // only that area (nothing before it has said so): a compositing manager
  // blends the page's own edges and shadows over the desktop, and without one
  // the X server cuts the window to the shape (a see-through page would show
  // black around it). Either way a click outside the shape goes to the window
  // below.
  static void apply_shape(PageWindow& window) {
    cairo_region_t* shape =
        window.round_diameter   ? circle_region(window.width, window.height, *window.round_diameter)
        : window.visible_area   ? rounded_region(window.width, window.height, *window.visible_area)
        : window.shaped_by_page ? cairo_region_create()
                                : nullptr;
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window.window));
    gtk_widget_shape_combine_region(window.window, composited ? nullptr : shape);
    if (window.ignores_mouse) {
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_input_shape_combine_region(window.window, nothing);
      cairo_region_destroy(nothing);
    } else {
      gtk_widget_input_shape_combine_region(window.window, shape);
    }
    if (shape) cairo_region_destroy(shape);
  }

  static void evaluate(PageWindow& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Answers go back to the main loop, and only to a window that still exists.
  void reply(const std::string& label, std::int64_t id, CommandAnswer answer) {
    post([this, label, script = bridge::reply_script(id, answer)] {
      if (auto* window = find(label)) evaluate(*window, script);
    });
  }

  void handle(PageWindow& window, const std::string& text) {
    auto parsed = bridge::parse_request(text);
    if (auto* error = std::get_if<bridge::ParseError>(&parsed)) {
      if (error->id) reply(window.label, *error->id, Error{error->message});
      return;
    }
    const auto& request = std::get<bridge::Request>(parsed);
    const std::string label = window.label;
    const auto refuse = [&](std::int64_t id) { reply(label, id, fail("not allowed in window {}", label)); };

    if (const auto* invoke = std::get_if<bridge::Invoke>(&request)) {
      const std::int64_t id = invoke->id;
      CommandCall call{invoke->name, invoke->args,
                       [this, label, id](CommandAnswer answer) { reply(label, id, std::move(answer)); }};
      const std::string name = invoke->name;
      if (!m_commands || !m_commands(std::move(call))) reply(label, id, Error{command_not_found(name)});
    } else if (const auto* listen_request = std::get_if<bridge::Listen>(&request)) {
      if (page_may(label, PageFacility::Events)) window.listened.insert(listen_request->event);
    } else if (const auto* unlisten = std::get_if<bridge::Unlisten>(&request)) {
      if (const auto it = window.listened.find(unlisten->event); it != window.listened.end())
        window.listened.erase(it);
    } else if (std::holds_alternative<bridge::Drag>(request)) {
      if (page_may(label, PageFacility::WindowDrag)) begin_drag(window);
    } else if (const auto* op = std::get_if<bridge::WindowOp>(&request)) {
      if (!page_may(label, PageFacility::OwnWindow)) return refuse(op->id);
      auto result = op->op == "show"   ? show_window(label)
                    : op->op == "hide" ? hide_window(label)
                                       : focus_window(label);
      reply(label, op->id,
            result ? CommandAnswer(OrderedJson()) : CommandAnswer(std::move(result).take_error()));
    } else if (const auto* pick = std::get_if<bridge::PickFolder>(&request)) {
      if (!page_may(label, PageFacility::Dialogs)) return refuse(pick->id);
      pick_folder(window, *pick);
    } else if (const auto* area = std::get_if<bridge::VisibleArea>(&request)) {
      if (!page_may(label, PageFacility::OwnWindow)) return;
      window.visible_area = *area;
      apply_shape(window);
    }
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

  void pick_folder(PageWindow& window, const bridge::PickFolder& request) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.empty() ? "Choose a folder" : request.title.c_str(), GTK_WINDOW(window.window),
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!request.default_path.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
    struct Pending {
      GtkShell* shell;
      std::string label;
      std::int64_t id;
    };
    auto* pending = new Pending{this, window.label, request.id};
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          OrderedJson answer;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              answer = std::string(path);
              g_free(path);
            }
          }
          pending->shell->reply(pending->label, pending->id, answer);
          g_object_unref(dialog);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // ---- driving by WebDriver (test builds only) ------------------------------

  // WebKitWebDriver starts the program with the remote-inspector address in the
  // environment; only then are the views handed to it, so a test build started
  // by hand behaves like a release one.
  void allow_automation() {
#ifdef VELMORA_TEST_AUTOMATION
    const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
    if (inspector == nullptr || *inspector == '\0') return;
    m_automated = TRUE;
    webkit_web_context_set_automation_allowed(m_context, TRUE);
    g_signal_connect(m_context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
#endif
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velmora");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_view), data);
  }

  // The session drives the main window's view, which the other windows share
  // their web process with; it never gets a view of its own.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->m_first_view == nullptr) return nullptr;
    if (GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(shell->m_first_view)); GTK_IS_WINDOW(window))
      gtk_window_present(GTK_WINDOW(window));
    return shell->m_first_view;
  }

  // ---- GTK and WebKit callbacks (main thread) ------------------------------

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto asset = static_cast<GtkShell*>(data)->m_assets(path ? path : "/");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    const std::string mime(asset->mime_type);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // The page's fetch() sees only real headers, so the type goes there as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    // The files are built into the program and never change while it runs: a
    // page takes what it preloaded instead of asking again. (The website data
    // is ephemeral, so nothing of it reaches the disk.)
    soup_message_headers_replace(headers, "Cache-Control", "max-age=31536000, immutable");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    try {
      window->shell->handle(*window, text);
    } catch (const std::exception& e) {
      log_error("bridge message failed: {}", e.what());
    }
    g_free(text);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kOrigin)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Pages never leave the application: links to the web open in the browser.
    if (is_web_url(target) && webkit_navigation_action_is_user_gesture(action)) open_in_browser(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    return window->shell->m_close && window->shell->m_close(window->label) ? TRUE : FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    notify_focus(*static_cast<PageWindow*>(data), true);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    notify_focus(*static_cast<PageWindow*>(data), false);
    return FALSE;
  }

  static void notify_focus(PageWindow& window, bool focused) {
    if (page_may(window.label, PageFacility::FocusNotices)) run_script(window, bridge::focus_script(focused));
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* window = static_cast<PageWindow*>(data);
    // A failed load finishes too: what was held is then dropped by the page's
    // absence rather than kept for ever.
    window->loaded = true;
    deliver_held(*window);
  }

  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                           : "it was ended";
    log_error("the web process of window {} stopped: {}", static_cast<PageWindow*>(data)->label, why);
  }

  // A page's alert, confirm or prompt is one of velmora's own dialogs: modal
  // over the page's window, the page's text as it is, its answer back to the
  // page when the dialog goes (closing it is a Cancel).
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM &&
        type != WEBKIT_SCRIPT_DIALOG_PROMPT)
      return FALSE;
    auto* window = static_cast<PageWindow*>(data);
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
        webkit_script_dialog_get_message(request));
    gtk_window_set_title(GTK_WINDOW(dialog), "velmora");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* focus = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      GtkWidget* entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(request));
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                        entry);
      g_object_set_data(G_OBJECT(dialog), "velmora-entry", entry);
      focus = entry;
    }
    gtk_widget_grab_focus(focus);
    // The request lives until the dialog is gone, however it goes (answered,
    // closed, or with the page's window).
    webkit_script_dialog_ref(request);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
                       auto* request = static_cast<WebKitScriptDialog*>(data);
                       const bool ok = response == GTK_RESPONSE_OK;
                       const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
                       if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                         webkit_script_dialog_confirm_set_confirmed(request, ok);
                       } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
                         auto* entry =
                             static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(shown), "velmora-entry"));
                         webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(entry));
                       }
                       gtk_widget_destroy(GTK_WIDGET(shown));
                     }),
                     request);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* request = static_cast<WebKitScriptDialog*>(data);
                       webkit_script_dialog_close(request);
                       webkit_script_dialog_unref(request);
                     }),
                     request);
    gtk_widget_show_all(dialog);
    return TRUE;
  }

  static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* shell = static_cast<PageWindow*>(data)->shell;
    if (std::exchange(shell->m_painted_reported, true)) return;
    log_info("Main page painted");
    shell->run_after_paint();
  }

  static gboolean on_paint_overdue(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->m_after_paint_timer = 0;
    shell->run_after_paint();
    return G_SOURCE_REMOVE;
  }

  // Main thread: what waits for the first paint, once; queued behind what the
  // loop has already been asked to do, so a paint seen mid-dispatch waits too.
  void run_after_paint() {
    if (!m_after_paint) return;
    if (m_after_paint_timer != 0) g_source_remove(m_after_paint_timer);
    m_after_paint_timer = 0;
    post([this, step = std::exchange(m_after_paint, nullptr)] { run_setup_step(step); });
  }

  // A step that throws is as fatal as one that fails: the steps after it never ran.
  void run_setup_step(const SetupHook& step) {
    Result<void> result = success();
    try {
      result = step();
    } catch (...) {
      result = fail("{}", exception_text(std::current_exception()));
    }
    if (!result) {
      log_fatal("setup failed: {}", result.error());
      m_exit_code = 101;
      gtk_main_quit();
    }
  }

  static void on_composited_changed(GdkScreen*, gpointer data) {
    for (auto& [label, window] : static_cast<GtkShell*>(data)->m_windows) {
      if (window->window) apply_shape(*window);
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    GtkShell* shell = window->shell;
    const std::string label = window->label;
    window->window = nullptr;
    window->view = nullptr;
    if (shell->m_closing) return;
    // The PageWindow is the signal's user data: free it only after GTK is done.
    shell->post([shell, label] {
      shell->m_windows.erase(label);
      shell->refresh_labels();
    });
  }

  const ThreadAffinity m_main;  // the thread that made the shell runs its loop
  bool m_debug_tools;
  AssetLookup m_assets;
  WebKitWebContext* m_context = nullptr;
  WebKitWebView* m_first_view = nullptr;  // the main window's: it is created first
  gboolean m_automated = FALSE;
  CommandHandler m_commands;
  CloseHandler m_close;
  std::function<void()> m_quit;                                               // main thread
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> m_windows;  // main thread
  std::atomic<int> m_exit_code{0};

  bool m_closing = false;           // main thread
  bool m_painted_reported = false;  // main thread
  SetupHook m_after_paint;          // main thread: waits for the first paint
  guint m_after_paint_timer = 0;
  gulong m_composited_handler = 0;

  std::mutex m_posted_mutex;
  std::deque<Task> m_posted;
  guint m_posted_source = 0;

  std::mutex m_listeners_mutex;
  std::multimap<std::string, Listener> m_listeners;
  std::mutex m_labels_mutex;
  std::vector<std::string> m_labels;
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
  // Keep the C locale: fixed texts and number formats must not follow the user's locale.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  set_default_window_icon();
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(debug_tools, std::move(assets)));
}

}  // namespace velmora
