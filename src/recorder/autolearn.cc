/*
 * Learns corrections from the user's own edits of a dictated paste. spawn_autolearn_watcher checks
 * that the paste is worth watching, records it in the shared paste list and starts a Watcher. The
 * Watcher reads the focused text of the paste's application once at the start and then once per
 * tick on the blocking pool. Each scheduled step holds the Watcher alive through shared_from_this.
 * Each capture must hold a chunk of the paste, and a capture goes to autolearn_finalize when it
 * settles, when the user leaves the application with a pending edit, or when the time limit
 * passes. autolearn_finalize finds the edited text, diffs it against the paste, rejects too few,
 * too many or too large pairs, stores the corrections and emits events.
 */
#include "recorder/autolearn.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "db/profiles.h"
#include "learning/edit_match.h"
#include "learning/learn.h"

namespace velmora {
namespace {

// The number of ticks in a row whose capture equals the previous one before the edit counts as
// settled. Any change resets the count to zero, so with 2 the same text must be captured three
// times in a row.
constexpr std::uint32_t kIdleThreshold = 2;
// Captures in a row that lack a chunk of the paste before the watcher gives up; one capture that
// holds a chunk resets the count.
constexpr std::uint32_t kAnchorMissLimit = 5;
// This is counted in bytes of the trimmed paste, so a paste of two two-byte characters (4 bytes)
// is already watched.
constexpr std::size_t kShortestWatched = 4;  // bytes, trimmed
// A settled edit that diffs into none or more than this many pairs teaches nothing; for example, 9
// pairs are rejected.
constexpr std::size_t kMostPairs = 8;

// Both helpers write to the auto-learn log: this one at info level, autolearn_err at warning
// level.
template <typename... Args>
void autolearn_out(fmt::format_string<Args...> format, Args&&... args) {
  log_info(kAutoLearnLog, format, std::forward<Args>(args)...);
}

template <typename... Args>
void autolearn_err(fmt::format_string<Args...> format, Args&&... args) {
  log_warn(kAutoLearnLog, format, std::forward<Args>(args)...);
}

std::string escape_char(char32_t c) {
  switch (c) {
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    default:
      break;
  }
  // C0, DEL, C1 and the Unicode line and paragraph separators.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029)
    return fmt::format("\\u{{{:x}}}", unsigned(c));
  std::string out;
  append_utf8(out, c);
  return out;
}

// The present application as the tick line shows it: None or Some("id").
std::string optional_app_form(const std::optional<AppContext>& app) {
  // Quote and backslash get a backslash before the escaped code point, so an id a"b is shown as
  // Some("a\"b").
  if (!app) return "None";
  std::string quoted;
  for (char32_t c : decode_utf8(app->app_id)) {
    if (c == U'"' || c == U'\\') quoted += '\\';
    quoted += escape_char(c);
  }
  return "Some(\"" + quoted + "\")";
}

// A window that cannot take an event misses it; learning stands.
void emit_quietly(EventEmitter& events, std::string_view event, const Json& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
  }
}

// The same as emit_quietly, for a payload whose key order is kept.
void emit_ordered_quietly(EventEmitter& events, std::string_view event, const OrderedJson& payload) {
  try {
    events.emit_ordered(event, payload);
  } catch (...) {
  }
}

std::size_t chars_of(std::string_view text) { return utf8_length(text); }

// The outcome of one read on the blocking pool.
struct ReadOutcome {
  // This is set when the read threw; read then keeps its default empty FocusedText.
  std::optional<std::string> join_failure;
  Result<FocusedText> read = FocusedText{};
};

// Runs on a blocking-pool thread and turns any exception from the read into a join_failure
// message, so the callback always receives an outcome.
ReadOutcome read_on_this_thread(AccessibilityReader& reader) {
  try {
    return ReadOutcome{std::nullopt, read_focused_element_text(reader)};
  } catch (const std::exception& e) {
    return ReadOutcome{e.what()};
  } catch (...) {
    return ReadOutcome{"unknown failure"};
  }
}

// Watches one paste. It lives only as long as a scheduled tick or read callback holds it, so once
// nothing more is scheduled it is destroyed.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(AutoLearnServices services, std::int64_t transcription_id, std::string pasted_text,
          AppContext paste_ctx, std::uint64_t order, std::optional<InputMark> pasted_at)
      : m_services(std::move(services)),
        m_transcription_id(transcription_id),
        m_reference(std::move(pasted_text)),
        m_paste_ctx(std::move(paste_ctx)),
        m_order(order),
        m_mark(pasted_at) {}

  void start() {
    // The time limit counts from when start runs on the runtime, not from the spawn.
    m_start = m_services.runtime->now();
    // Without a mark, user_edited counts every change as the user's, so changes the application
    // makes on its own are learned too; the warning records that.
    if (m_services.input && !m_mark)
      autolearn_err("start: the user's presses cannot be told apart: the paste's place in them is unknown");
    read_at_start();
  }

 private:
  Runtime& runtime() { return *m_services.runtime; }

  // The field is read once at once, before the user can have edited it: what
  // it holds then is no edit, and the control it is of is the one to follow.
  void read_at_start() {
    const std::optional<AppContext> present = present_application();
    // When the paste's application is not in front, no start read is made: m_before stays unset,
    // and m_home waits for the first capture that holds the paste.
    if (!present || present->app_id != m_paste_ctx.app_id) {
      next_tick();
      return;
    }
    runtime().run_blocking_then(
        unretained(m_services.accessibility,
                   [reader = m_services.accessibility] { return read_on_this_thread(*reader); }),
        detached(
            [self = shared_from_this()](ReadOutcome outcome) { self->on_start_read(std::move(outcome)); }));
  }

  // The application in front; the first time it is the paste's, its window's
  // owner is the one whose presses count.
  std::optional<AppContext> present_application() {
    auto window = m_services.foreground->foreground_window();
    if (!window) return std::nullopt;
    std::optional<AppContext> present = app_context_of(*window);
    // m_owner is fixed the first time the paste's application is seen in front; later windows of
    // it do not change whose presses count.
    if (present && present->app_id == m_paste_ctx.app_id && !m_owner) m_owner = window->owner;
    return present;
  }

  // Whether the user typed, deleted, pasted or dragged in the paste's
  // application since the paste; without a mark, every change is theirs.
  bool user_edited() const {
    if (!m_services.input || !m_mark) return true;
    return m_services.input->edited_since(*m_mark, m_owner.value_or(WindowOwner{}));
  }

  void on_start_read(ReadOutcome outcome) {
    // A failed start read leaves m_before and m_home unset, and ticking goes on regardless.
    if (outcome.join_failure) {
      autolearn_err("start: focused text join failed: {}", log_escaped(*outcome.join_failure));
    } else if (!outcome.read) {
      autolearn_err("start: focused text read failed: {}", log_escaped(outcome.read.error()));
    } else {
      FocusedText& read = *outcome.read;
      m_home = std::move(read.element);
      if (read.text) {
        autolearn_out("start: captured {} chars", chars_of(*read.text));
      } else {
        autolearn_out("start: capture returned None (no focused text element)");
      }
      m_before = std::move(read.text);
    }
    next_tick();
  }

  void next_tick() {
    // The limit is checked before each tick is scheduled. At the limit, the latest capture is
    // finalized even if it is still changing, and finalize drops it when nothing that edits was
    // pressed.
    if (runtime().now() - m_start >= kAutoLearnTimeLimit) {
      if (m_latest) finalize(*m_latest);
      end(AutoLearnEnd::TimeLimit);
      return;
    }
    // A tick is scheduled only after the previous read has been handled, so two reads of one
    // watcher never overlap.
    runtime().run_after(kAutoLearnTick, detached([self = shared_from_this()] { self->tick(); }));
  }

  void tick() {
    ++m_tick;
    const std::optional<AppContext> present = present_application();
    if (!present || present->app_id != m_paste_ctx.app_id) {
      autolearn_out("tick {}: focus is in {} (paste was in {}); waiting for return or finalize", m_tick,
                    optional_app_form(present), log_escaped(m_paste_ctx.app_id));
      // Away from the application, a latest capture that still differs from the reference after
      // whitespace is collapsed is finalized at once. Otherwise the watcher keeps waiting,
      // possibly until the time limit.
      if (m_latest && collapse_whitespace(*m_latest) != collapse_whitespace(m_reference)) {
        autolearn_out("tick {}: have a pending edit, finalizing now", m_tick);
        finalize(*m_latest);
        end(AutoLearnEnd::LeftApplication);
        return;
      }
      next_tick();
      return;
    }
    runtime().run_blocking_then(
        unretained(m_services.accessibility,
                   [reader = m_services.accessibility] { return read_on_this_thread(*reader); }),
        detached([self = shared_from_this()](ReadOutcome outcome) { self->on_read(std::move(outcome)); }));
  }

  void on_read(ReadOutcome outcome) {
    if (outcome.join_failure) {
      autolearn_err("tick {}: focused text join failed: {}", m_tick, log_escaped(*outcome.join_failure));
      next_tick();
      return;
    }
    if (!outcome.read) {
      autolearn_err("tick {}: focused text read failed: {}", m_tick, log_escaped(outcome.read.error()));
      next_tick();
      return;
    }
    FocusedText& read = *outcome.read;
    // Another control of the application (the next paragraph of a document
    // that names each one apart, say) holds no edit of this paste, however
    // much it resembles it, and says nothing of whether this one is readable.
    if (m_home && read.element && *read.element != *m_home) {
      autolearn_out("tick {}: focus is in another control of {}; waiting for return or finalize", m_tick,
                    log_escaped(m_paste_ctx.app_id));
      next_tick();
      return;
    }
    if (!read.text) {
      autolearn_out("tick {}: capture returned None (no focused text element)", m_tick);
      next_tick();
      return;
    }
    on_capture(std::move(*read.text), std::move(read.element));
  }

  void on_capture(std::string captured, std::optional<std::string> element) {
    autolearn_out("tick {}: captured {} chars", m_tick, chars_of(captured));
    // This is the anchor guard. As logged, the chunk is max(8, n/3) chars of the trimmed paste,
    // for example 20 chars for a 60-char paste.
    if (!contains_paste_chunk(m_reference, captured)) {
      ++m_misses;
      const std::size_t n = chars_of(trim_white_space(m_reference));
      autolearn_out(
          "tick {}: anchor guard rejected ({}/{}) — captured doesn't contain a {}-char chunk of the paste",
          m_tick, m_misses, kAnchorMissLimit, std::max<std::size_t>(8, n / 3));
      // Only on the fifth miss in a row does the watcher toast the user and end.
      if (m_misses < kAnchorMissLimit) {
        next_tick();
        return;
      }
      autolearn_out(
          "giving up — `{}` doesn't expose editor text via UIA. Use the fix-up hotkey to teach velmora in "
          "this app.",
          log_escaped(m_paste_ctx.app_id));
      emit_quietly(
          *m_services.events, "toast",
          fmt::format("Auto-learn can't read text in {}. Use the fix-up hotkey to teach velmora edits there.",
                      m_paste_ctx.app_name));
      end(AutoLearnEnd::GaveUp);
      return;
    }

    m_misses = 0;
    // When the start read gave no element, the home control becomes that of the first capture
    // holding the paste.
    if (!m_home) m_home = std::move(element);
    // This runs before the idle comparison, which uses captures rather than the reference, so a
    // change the application made itself still resets the idle count.
    if (!user_edited()) take_as_pasted(captured);
    if (m_latest && *m_latest == captured) {
      ++m_idle;
      autolearn_out("tick {}: idle tick {}/{}", m_tick, m_idle, kIdleThreshold);
    } else {
      if (m_idle > 0) autolearn_out("tick {}: edits resumed, idle counter reset", m_tick);
      m_idle = 0;
    }
    m_latest = std::move(captured);

    if (m_idle >= kIdleThreshold) {
      // A settled text that equals the reference learns nothing but still ends the watch.
      const bool differs = collapse_whitespace(*m_latest) != collapse_whitespace(m_reference);
      autolearn_out("tick {}: idle threshold reached (differs={})", m_tick, differs);
      if (differs) finalize(*m_latest);
      end(AutoLearnEnd::Settled);
      return;
    }
    next_tick();
  }

  // A change that came with no editing key or button pressed in the
  // application is its own (an autocorrect, a completion): what it made of
  // the paste counts as pasted from now on.
  void take_as_pasted(const std::string& captured) {
    // When a candidate is found, the reference becomes that candidate, so later edits are measured
    // from the application's own change.
    const EditSearch search = find_edited_text(m_reference, captured, other_texts());
    if (!search.best) return;
    autolearn_out(
        "tick {}: {} changed the paste with no key or button that edits pressed there since: its own "
        "change, not learned",
        m_tick, log_escaped(m_paste_ctx.app_id));
    m_reference = search.best->text;
  }

  // Gathers texts that are not edits of this paste: the field as read at the start, and the other
  // remembered pastes of the same application, split by order into earlier and later.
  OtherTexts other_texts() const {
    OtherTexts others{.before = m_before};
    if (m_services.pastes) {
      for (auto& paste : m_services.pastes->others(m_paste_ctx.app_id, m_order))
        (paste.order < m_order ? others.earlier_pastes : others.later_pastes)
            .push_back(std::move(paste.text));
    }
    return others;
  }

  void finalize(const std::string& captured) {
    // A change with no editing input since the paste is never learned, whether finalize is reached
    // on settling, on leaving the application or at the time limit.
    if (!user_edited()) {
      autolearn_out(
          "finalize: no key or button that edits was pressed in {} since the paste: nothing learned",
          log_escaped(m_paste_ctx.app_id));
      return;
    }
    autolearn_finalize(m_services, m_transcription_id, m_reference, captured, m_paste_ctx, other_texts());
  }

  void end(AutoLearnEnd how) {
    // on_end is optional; without it, the watch simply stops being scheduled.
    if (m_services.on_end) m_services.on_end(how);
  }

  const AutoLearnServices m_services;
  const std::int64_t m_transcription_id;
  // The paste, as the application left it by itself: what the user's edits
  // are measured against.
  std::string m_reference;
  const AppContext m_paste_ctx;
  const std::uint64_t m_order;
  // The field as read at the start, and the control it is of (else the one
  // of the first capture that held the paste).
  std::optional<std::string> m_before;
  std::optional<std::string> m_home;
  const std::optional<InputMark> m_mark;
  std::optional<WindowOwner> m_owner;
  std::chrono::steady_clock::time_point m_start{};
  // The previous capture, which the next capture is compared against for the idle count.
  std::optional<std::string> m_latest;
  std::uint32_t m_tick = 0;
  std::uint32_t m_idle = 0;
  std::uint32_t m_misses = 0;
};

}  // namespace

// Orders rise by one per paste from m_next, and only the newest kRemembered pastes stay, the
// oldest dropped first.
std::uint64_t AutoLearnPastes::add(std::string app_id, std::string text) {
  MutexLock lock(m_mutex);
  const std::uint64_t order = m_next++;
  m_pastes.push_back({order, std::move(app_id), std::move(text)});
  while (m_pastes.size() > kRemembered) m_pastes.pop_front();
  return order;
}

// Copies the matches under the lock, leaving out the caller's own paste and the pastes of other
// applications.
std::vector<AutoLearnPastes::Paste> AutoLearnPastes::others(std::string_view app_id,
                                                            std::uint64_t self) const {
  MutexLock lock(m_mutex);
  std::vector<Paste> found;
  for (const Paste& paste : m_pastes)
    if (paste.order != self && paste.app_id == app_id) found.push_back(paste);
  return found;
}

// The keys are inserted in this order for the ordered event payload.
OrderedJson to_json(const AutoLearnApplied& applied) {
  OrderedJson json = OrderedJson::object();
  json["count"] = applied.count;
  json["app"] = applied.app;
  json["sample_wrong"] = applied.sample_wrong;
  json["sample_right"] = applied.sample_right;
  return json;
}

// Applies escape_char to every code point, so a text holding a newline is logged with a literal
// backslash-n on one line.
std::string log_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode_utf8(text)) out += escape_char(c);
  return out;
}

bool autolearn_finalize(const AutoLearnServices& services, std::int64_t transcription_id,
                        std::string_view pasted_text, std::string_view captured, const AppContext& paste_ctx,
                        const OtherTexts& others) {
  auto nothing_found = [] {
    autolearn_out("finalize: candidate_edited_text returned None (ratio < {} or no plausible substring)",
                  "0.85");
    return false;
  };

  // Looks in the capture for the text the paste became, passing over texts that stood in the field
  // before and texts closer to another dictation.
  const EditSearch search = find_edited_text(pasted_text, captured, others);
  if (search.stood_before > 0 || search.of_others > 0)
    autolearn_out(
        "finalize: passed over {} text(s) that stood in the field before and {} closer to another "
        "dictation",
        search.stood_before, search.of_others);
  if (!search.best) return nothing_found();
  const EditCandidate& best = *search.best;

  autolearn_out("finalize: candidate matched — final_text is {} chars", chars_of(best.text));
  const std::vector<DiffPair> pairs = diff_pairs(pasted_text, best.text, kDiffContextWindow);
  autolearn_out("finalize: diff produced {} pair(s)", pairs.size());
  // No pairs means the diff found no change; the upper bound keeps a wholesale rewrite from being
  // learned.
  if (pairs.empty() || pairs.size() > kMostPairs) {
    autolearn_out("finalize: pair count out of range (0..={}), skipping", kMostPairs);
    return false;
  }
  // One edit should not rewrite half the paste: that is more likely another text.
  const std::size_t half = std::max<std::size_t>(8, chars_of(pasted_text) / 2);
  for (const DiffPair& pair : pairs) {
    if (chars_of(pair.wrong) > half || chars_of(pair.right) > half) {
      autolearn_out("finalize: longest-pair-half guard rejected (a pair of {} -> {} chars exceeds half={})",
                    chars_of(pair.wrong), chars_of(pair.right), half);
      return false;
    }
  }

  // services.unix_now, when set, supplies the time stamp; otherwise the system clock does.
  const std::int64_t now = services.unix_now ? services.unix_now() : unix_now_seconds();
  auto learned =
      learn_from_edit(*services.db, transcription_id, pasted_text, best.text, paste_ctx.app_id, now, "auto");
  if (!learned) {
    log_error("Auto-learn correction write failed: {}", log_escaped(learned.error()));
    return false;
  }
  // When no correction was stored, the result is false and no event is sent.
  if (*learned == 0) return false;

  log_info("Auto-learned {} correction(s) from edit in {}", *learned, log_escaped(paste_ctx.app_id));
  emit_quietly(*services.events, "learning://changed", Json(*learned));
  const DiffPair& sample = select_sample_pair(pairs);
  const AutoLearnApplied applied{*learned, paste_ctx.app_name, sample.wrong, sample.right};
  emit_ordered_quietly(*services.events, "auto-learn://applied", to_json(applied));
  return true;
}

void spawn_autolearn_watcher(const AutoLearnServices& services, std::int64_t transcription_id,
                             std::string pasted_text, std::optional<AppContext> paste_ctx,
                             std::optional<InputMark> pasted_at) {
  // Without the paste's application nothing is watched.
  if (!paste_ctx) {
    autolearn_err("no paste_ctx — skipping watcher");
    return;
  }
  const std::size_t trimmed_bytes = trim_white_space(pasted_text).size();
  if (trimmed_bytes < kShortestWatched) {
    autolearn_err("cleaned_text too short ({} chars) — skipping", trimmed_bytes);
    return;
  }
  // A failing read of the profile does not stop the watcher.
  auto profile = get_app_profile(*services.db, paste_ctx->app_id);
  // Only an existing profile with learning disabled skips the watch; a failed read or a missing
  // profile lets watching go on.
  if (profile && *profile && !(*profile)->enabled) {
    autolearn_err("profile {} has Learning disabled — skipping", log_escaped(paste_ctx->app_id));
    return;
  }
  autolearn_out("watcher spawned (paste len={} chars, target={})", chars_of(pasted_text),
                log_escaped(paste_ctx->app_id));
  // Without a paste list, order 0 is used and other_texts finds no other pastes.
  const std::uint64_t order = services.pastes ? services.pastes->add(paste_ctx->app_id, pasted_text) : 0;
  auto watcher = std::make_shared<Watcher>(services, transcription_id, std::move(pasted_text),
                                           std::move(*paste_ctx), order, pasted_at);
  // start runs on the runtime, not on the caller's thread; the lambda's copy of the shared pointer
  // keeps the watcher alive until then.
  services.runtime->spawn(detached([watcher] { watcher->start(); }));
}

}  // namespace velmora
