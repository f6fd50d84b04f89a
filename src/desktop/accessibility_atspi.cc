// The focused element through AT-SPI2, inside the accessibility helper
// process. AT-SPI has no "focused element" call: focus events are followed as
// they come, and when the last one cannot be trusted the active window is
// searched.
#include "desktop/accessibility_atspi.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/thread_context.h"
#include "desktop/accessibility_protocol.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The search of the active window stops after this long.
constexpr auto kSearchTime = 500ms;
constexpr int kSearchNodes = 5000;
// Per D-Bus call into an application.
constexpr int kCallTimeoutMs = 800;
// Handled before a read at most; more wait for the next.
constexpr int kPendingEventsAtMost = 200;
// How long a read waits for the focus to come back when nothing has it.
constexpr auto kFocusReturnTime = 300ms;
// A read makes no new call into an application after this long, so that one
// that does not answer (each call waits kCallTimeoutMs for it) makes the read
// fail in time, not the helper; as long as that allows, since a busy
// machine's editor (Writer, kwrite) takes seconds for a read's few calls.
constexpr auto kReadBudget = 2000ms;
static_assert(kReadBudget + std::chrono::milliseconds(kCallTimeoutMs) < kAnswerTime);

struct GObjectDeleter {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectDeleter>;

// Every text is cut to what one answer frame can hold.
std::optional<std::string> take_text(gchar* text, GError* error) {
  if (error) {
    g_error_free(error);
    if (text) g_free(text);
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::string result = cut_to_chars(text, kMaxHelperTextChars);
  g_free(text);
  return result;
}

std::string error_text(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

bool has_state(AtspiAccessible* element, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(element);
  if (!states) return false;
  const bool found = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return found;
}

std::optional<std::string> attribute(AtspiAccessible* element, const char* key) {
  GError* error = nullptr;
  GHashTable* attributes = atspi_accessible_get_attributes(element, &error);
  if (error) g_error_free(error);
  if (!attributes) return std::nullopt;
  std::optional<std::string> value;
  if (auto* found = static_cast<const char*>(g_hash_table_lookup(attributes, key)))
    value = cut_to_chars(found, kMaxHelperTextChars);
  g_hash_table_unref(attributes);
  return value;
}

// The name of the label that labels `element`, for toolkits that leave the
// element's own name empty.
std::optional<std::string> label_name(AtspiAccessible* element) {
  GError* error = nullptr;
  GArray* relations = atspi_accessible_get_relation_set(element, &error);
  if (error) g_error_free(error);
  if (!relations) return std::nullopt;
  std::optional<std::string> name;
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
    if (!name && atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY &&
        atspi_relation_get_n_targets(relation) > 0) {
      Ref<AtspiAccessible> label(atspi_relation_get_target(relation, 0));
      GError* name_error = nullptr;
      if (label) name = take_text(atspi_accessible_get_name(label.get(), &name_error), name_error);
    }
    g_object_unref(relation);
  }
  g_array_free(relations, TRUE);
  return name;
}

// An element's bus name and object path name it for as long as it lives.
std::optional<std::string> element_identity(AtspiAccessible* element) {
  const AtspiObject& object = element->parent;
  if (!object.app || !object.app->bus_name || !object.path) return std::nullopt;
  return std::string(object.app->bus_name) + object.path;
}

bool is_password(AtspiAccessible* element) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(element, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  return role == ATSPI_ROLE_PASSWORD_TEXT;
}

// A connection of our own to the accessibility bus, for the registry's
// signals: libatspi's connection hands every event signal to libatspi alone.
GDBusConnection* connect_to_accessibility_bus() {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    log_warn("accessibility arrivals unavailable: {}", error_text(error, "no session bus"));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(session);
  if (!reply) {
    log_warn("accessibility arrivals unavailable: {}", error_text(error, "no accessibility bus"));
    return nullptr;
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_variant_unref(reply);
  if (!bus) log_warn("accessibility arrivals unavailable: {}", error_text(error, "cannot connect"));
  return bus;
}

// A single- or multi-line edit or a password box: a control whose selection
// is its own text, as its copy chord would copy it.
bool is_edit_control(AtspiAccessible* element, AtspiRole role) {
  return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
         (role == ATSPI_ROLE_TEXT && has_state(element, ATSPI_STATE_EDITABLE));
}

// A web page or another document: its selection is in its own text when it
// is not inside one of its elements.
bool is_document(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
      return true;
    default:
      return false;
  }
}

// What stands for an embedded object (an image, a child element) in a text.
constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";

class AtspiReader final : public AtspiHelperReader {
 public:
  // atspi_init attaches to the thread's default main context, which the
  // helper's main loop runs; focus events arrive through it.
  AtspiReader() {
    const int status = atspi_init();
    if (status != 0 && status != 1) {
      m_init_error = "cannot reach the accessibility bus";
      return;
    }
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    m_listener = atspi_event_listener_new(on_focus_event, this, nullptr);
    GError* error = nullptr;
    if (!atspi_event_listener_register(m_listener, "object:state-changed:focused", &error)) {
      // Still usable: every read searches the active window then.
      log_warn("accessibility focus events unavailable: {}", error_text(error, "unknown error"));
      error = nullptr;
    }
    if (error) g_error_free(error);
  }

  ~AtspiReader() override {
    greet_arrivals(false);
    if (m_greeting_soon) g_source_remove(m_greeting_soon);
    if (m_registry_bus) g_object_unref(m_registry_bus);
    if (m_listener) {
      atspi_event_listener_deregister(m_listener, "object:state-changed:focused", nullptr);
      g_object_unref(m_listener);
    }
    m_last_focused.reset();
  }

  std::optional<FocusedElementProperties> focused_element_properties() override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_thread, "AtspiHelperReader::focused_element_properties");
    if (m_init_error) return std::nullopt;
    m_read_deadline = std::chrono::steady_clock::now() + kReadBudget;
    return read_properties();
  }

  Result<FocusedElementTexts> focused_element_texts(std::size_t max_text_chars) override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_thread, "AtspiHelperReader::focused_element_texts");
    if (m_init_error) return accessibility_init_error(*m_init_error);
    m_read_deadline = std::chrono::steady_clock::now() + kReadBudget;
    return read_texts(max_text_chars);
  }

  std::optional<FocusedSelection> focused_element_selection() override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_thread, "AtspiHelperReader::focused_element_selection");
    if (m_init_error) return std::nullopt;
    m_read_deadline = std::chrono::steady_clock::now() + kReadBudget;
    return read_selection();
  }

  void greet_applications() override {
    VELMORA_CHECK_RUNS_TASKS_HERE(m_thread, "AtspiHelperReader::greet_applications");
    if (m_init_error) return;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    std::set<std::string> present;
    for (gint a = 0; a < apps; ++a) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
      // An application's bus name is its own for the life of the bus.
      if (!app || !app->parent.app || !app->parent.app->bus_name) continue;
      const std::string bus_name = app->parent.app->bus_name;
      present.insert(bus_name);
      if (m_greeted.count(bus_name)) continue;
      GError* error = nullptr;
      if (GHashTable* attributes = atspi_accessible_get_attributes(app.get(), &error))
        g_hash_table_unref(attributes);
      if (error) g_error_free(error);
      m_greeted.insert(bus_name);
    }
    std::erase_if(m_greeted, [&](const std::string& name) { return !present.count(name); });
  }

  // The registry announces each application that joins or leaves the
  // desktop as a change of the desktop's children.
  void greet_arrivals(bool on) override {
    if (m_init_error || on == (m_arrivals != 0)) return;
    if (!on) {
      g_dbus_connection_signal_unsubscribe(m_registry_bus, m_arrivals);
      m_arrivals = 0;
      return;
    }
    if (!m_registry_bus) m_registry_bus = connect_to_accessibility_bus();
    if (!m_registry_bus) return;
    m_arrivals = g_dbus_connection_signal_subscribe(
        m_registry_bus, "org.a11y.atspi.Registry", "org.a11y.atspi.Event.Object", "ChildrenChanged",
        "/org/a11y/atspi/accessible/root", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_arrival, this, nullptr);
  }

 private:
  // Greeted once the messages now waiting are handled (libatspi's own news
  // of the desktop among them).
  static void on_arrival(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer self_ptr) {
    auto* self = static_cast<AtspiReader*>(self_ptr);
    if (!self->m_greeting_soon) self->m_greeting_soon = g_idle_add(greet_now, self);
  }

  static gboolean greet_now(gpointer self_ptr) {
    auto* self = static_cast<AtspiReader*>(self_ptr);
    self->m_greeting_soon = 0;
    self->greet_applications();
    return G_SOURCE_REMOVE;
  }

  static void on_focus_event(AtspiEvent* event, void* self_ptr) {
    auto* self = static_cast<AtspiReader*>(self_ptr);
    if (event->source) {
      if (event->detail1) {
        self->m_last_focused.reset(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
        ++self->m_focus_gained;
      } else if (self->m_last_focused.get() == event->source)
        self->m_last_focused.reset();
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  struct Found {
    Ref<AtspiAccessible> element;
    std::optional<std::string> desktop_error;
    // The search stopped at the read's time: nothing is known of the focus.
    bool out_of_time = false;
  };

  Found find_focused() {
    // A focus event that came just before the request (a program started a
    // moment ago giving its first window's field the focus) is followed
    // first: a busy machine may hand over the request before it.
    for (int i = 0; i < kPendingEventsAtMost && g_main_context_pending(nullptr); ++i)
      g_main_context_iteration(nullptr, FALSE);
    const auto started = std::chrono::steady_clock::now();
    Found found = find_focused_now();
    if (found.element || found.desktop_error || found.out_of_time) return found;
    // Nothing has the focus: it may be on its way back, as when a shortcut's
    // key was down a moment ago (a toolkit takes the focus from its window
    // while another program's grab holds the keyboard). Not after a slow
    // search: an application that does not answer would make the read late.
    if (std::chrono::steady_clock::now() - started < kSearchTime && wait_for_focus_event(kFocusReturnTime))
      return find_focused_now();
    return found;
  }

  // Runs the main context until an element gains the focus or `limit` has passed.
  bool wait_for_focus_event(std::chrono::milliseconds limit) {
    bool timed_out = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out);
    const std::uint64_t seen = m_focus_gained;
    while (!timed_out && m_focus_gained == seen) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timer);
    return m_focus_gained != seen;
  }

  bool out_of_time() const { return std::chrono::steady_clock::now() >= m_read_deadline; }

  Found find_focused_now() {
    if (m_last_focused && has_state(m_last_focused.get(), ATSPI_STATE_FOCUSED))
      return {Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(m_last_focused.get()))), {}};
    if (out_of_time()) return {nullptr, {}, true};
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return {nullptr, "no accessibility desktop"};
    const auto deadline = std::min(std::chrono::steady_clock::now() + kSearchTime, m_read_deadline);
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    if (error) return {nullptr, error_text(error, "cannot list applications")};
    for (gint a = 0; a < apps; ++a) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
      if (!app) continue;
      const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
      for (gint w = 0; w < windows; ++w) {
        Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
        if (out_of_time()) return {nullptr, {}, true};
        if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
        if (auto found = search_window(window.get(), deadline)) return {std::move(found), {}};
      }
    }
    return {nullptr, {}};
  }

  // A toolkit may call more than the control with the focus focused (Qt: its
  // ancestors, and the widgets whose focus it stands in for, such as an
  // editor's status bar): a focused editable element is the one, else the
  // first focused one.
  Ref<AtspiAccessible> search_window(AtspiAccessible* window,
                                     std::chrono::steady_clock::time_point deadline) {
    // One request each when the application offers matching on its side.
    if (Ref<AtspiCollection> collection{atspi_accessible_get_collection_iface(window)}) {
      bool failed = false;
      if (auto found = first_match(collection.get(), {ATSPI_STATE_FOCUSED, ATSPI_STATE_EDITABLE}, failed))
        return found;
      if (!failed) {
        if (auto found = first_match(collection.get(), {ATSPI_STATE_FOCUSED}, failed)) return found;
        if (!failed) return nullptr;
      }
    }
    // Otherwise walk the tree, within the time and size budget.
    int visited = 0;
    return walk(window, deadline, visited);
  }

  // The first element in the tree's order that has every state of `wanted`;
  // `failed` when the application could not tell.
  static Ref<AtspiAccessible> first_match(AtspiCollection* collection,
                                          std::initializer_list<AtspiStateType> wanted, bool& failed) {
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    for (AtspiStateType state : wanted) atspi_state_set_add(states, state);
    AtspiMatchRule* rule = atspi_match_rule_new(
        states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    GError* error = nullptr;
    GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                   TRUE, &error);
    g_object_unref(rule);
    g_object_unref(states);
    failed = error != nullptr || matches == nullptr;
    if (error) g_error_free(error);
    Ref<AtspiAccessible> found;
    if (!matches) return found;
    for (guint i = 0; i < matches->len; ++i) {
      auto* element = g_array_index(matches, AtspiAccessible*, i);
      if (!found)
        found.reset(element);
      else
        g_object_unref(element);
    }
    g_array_free(matches, TRUE);
    return found;
  }

  // A focused element that is not editable may hold the focused editable one.
  Ref<AtspiAccessible> walk(AtspiAccessible* node, std::chrono::steady_clock::time_point deadline,
                            int& visited) {
    if (++visited > kSearchNodes || std::chrono::steady_clock::now() > deadline) return nullptr;
    const gint children = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < children; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
      if (!child) continue;
      if (has_state(child.get(), ATSPI_STATE_FOCUSED)) {
        if (has_state(child.get(), ATSPI_STATE_EDITABLE)) return child;
        Ref<AtspiAccessible> inner = walk(child.get(), deadline, visited);
        return inner && has_state(inner.get(), ATSPI_STATE_EDITABLE) ? std::move(inner) : std::move(child);
      }
      if (auto found = walk(child.get(), deadline, visited)) return found;
    }
    return nullptr;
  }

  std::optional<FocusedElementProperties> read_properties() {
    Found found = find_focused();
    if (!found.element || out_of_time()) return std::nullopt;
    AtspiAccessible* element = found.element.get();
    FocusedElementProperties properties;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(element, &error);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    properties.is_edit = is_edit_control(element, role);
    if (!properties.is_edit) return properties;

    error = nullptr;
    properties.name = take_text(atspi_accessible_get_name(element, &error), error);
    if (!properties.name || properties.name->empty()) {
      if (auto label = label_name(element)) properties.name = label;
    }
    error = nullptr;
    properties.help_text = take_text(atspi_accessible_get_description(element, &error), error);
    error = nullptr;
    properties.automation_id = take_text(atspi_accessible_get_accessible_id(element, &error), error);
    if (!properties.automation_id || properties.automation_id->empty()) {
      if (auto id = attribute(element, "id")) properties.automation_id = id;
    }
    properties.class_name = attribute(element, "class");
    error = nullptr;
    properties.control_type = take_text(atspi_accessible_get_role_name(element, &error), error);
    properties.is_password = role == ATSPI_ROLE_PASSWORD_TEXT;
    return properties;
  }

  Result<FocusedElementTexts> read_texts(std::size_t max_text_chars) {
    Found found = find_focused();
    if (found.desktop_error) return accessibility_desktop_error(*found.desktop_error);
    if (found.out_of_time || (found.element && out_of_time()))
      return accessibility_focus_error("the application did not answer in time");
    if (!found.element) return accessibility_focus_error("no element has the focus");
    AtspiAccessible* element = found.element.get();
    FocusedElementTexts texts;
    texts.element = element_identity(element);
    if (is_password(element)) {
      texts.is_password = true;
      return texts;
    }
    if (Ref<AtspiValue> value{atspi_accessible_get_value_iface(element)}) {
      GError* error = nullptr;
      texts.value = take_text(atspi_value_get_text(value.get(), &error), error);
    }
    if (out_of_time()) return texts;
    if (Ref<AtspiText> text{atspi_accessible_get_text_iface(element)}) {
      GError* error = nullptr;
      const gint count = atspi_text_get_character_count(text.get(), &error);
      if (error) {
        g_error_free(error);
      } else {
        const gint end = static_cast<gint>(
            std::min({static_cast<std::size_t>(std::max(count, 0)), max_text_chars, kMaxHelperTextChars}));
        texts.text = take_text(atspi_text_get_text(text.get(), 0, end, &error), error);
      }
    }
    return texts;
  }

  std::optional<FocusedSelection> read_selection() {
    Found found = find_focused();
    if (!found.element) return std::nullopt;
    AtspiAccessible* element = found.element.get();
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(element, &error);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    // An edit control's selection is its own. A document tells of a
    // selection in its own text, but its "nothing" is not to be trusted: a
    // browser that built its tree after the user had focused a field
    // reports its page as focused, with nothing selected.
    const bool tells_nothing = is_edit_control(element, role);
    if (!tells_nothing && !is_document(role)) return std::nullopt;
    FocusedSelection selection;
    const guint pid = atspi_accessible_get_process_id(element, &error);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    selection.pid = pid;
    // Its text never leaves this process, selected or not.
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return selection;

    Ref<AtspiText> text{atspi_accessible_get_text_iface(element)};
    if (!text || out_of_time()) return std::nullopt;
    const gint runs = atspi_text_get_n_selections(text.get(), &error);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    if (runs == 0) return tells_nothing ? std::optional(selection) : std::nullopt;
    if (runs != 1) return std::nullopt;
    AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
    if (error) {
      g_error_free(error);
      if (range) g_free(range);
      return std::nullopt;
    }
    if (!range) return std::nullopt;
    const gint start = std::min(range->start_offset, range->end_offset);
    const gint end = std::max(range->start_offset, range->end_offset);
    g_free(range);
    if (start < 0) return std::nullopt;
    if (start == end) return tells_nothing ? std::optional(selection) : std::nullopt;
    // Only as much as an answer holds is read of a longer selection.
    const gint cut_end =
        static_cast<gint>(std::min<std::size_t>(static_cast<std::size_t>(end), start + kMaxHelperTextChars));
    auto selected = take_text(atspi_text_get_text(text.get(), start, cut_end, &error), error);
    if (!selected || selected->find(kObjectReplacement) != std::string::npos) return std::nullopt;
    selection.text = std::move(*selected);
    return selection;
  }

  const ThreadContext m_thread;  // whose default main context libatspi is attached to
  std::optional<std::string> m_init_error;
  AtspiEventListener* m_listener = nullptr;
  GDBusConnection* m_registry_bus = nullptr;
  guint m_arrivals = 0;  // the signal subscription while greeting arrivals
  guint m_greeting_soon = 0;
  // The applications greet_applications has met.
  std::set<std::string> m_greeted;
  Ref<AtspiAccessible> m_last_focused;
  std::uint64_t m_focus_gained = 0;
  std::chrono::steady_clock::time_point
      m_read_deadline;  // of the read in progress  // focus events that gave an element the focus
};

}  // namespace

std::unique_ptr<AtspiHelperReader> make_atspi_reader_on_this_thread() {
  return std::make_unique<AtspiReader>();
}

}  // namespace velmora
