#include "recorder/autolearn.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/similarity.h"
#include "base/text.h"
#include "base/time.h"
#include "db/profiles.h"
#include "learning/learn.h"

namespace velmora {
namespace {

constexpr std::uint32_t kIdleThreshold = 2;
constexpr std::uint32_t kAnchorMissLimit = 5;
constexpr std::size_t kShortPaste = 9;           // characters
constexpr std::size_t kShortestWatched = 4;      // bytes, trimmed
constexpr std::size_t kLargestCapture = 10'000;  // characters, trimmed
constexpr std::size_t kMostPairs = 8;

template <typename... Args>
void autolearn_out(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(LogStream::Out, "[autolearn] " + fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void autolearn_err(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(LogStream::Err, "[autolearn] " + fmt::format(format, std::forward<Args>(args)...));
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

void emit_ordered_quietly(EventEmitter& events, std::string_view event, const OrderedJson& payload) {
  try {
    events.emit_ordered(event, payload);
  } catch (...) {
  }
}

// The pieces between separators, each trimmed, blank ones dropped;
// `next(text, from)` gives the position and length of the next separator.
template <typename NextSeparator>
std::vector<std::string_view> trimmed_pieces(std::string_view text, NextSeparator&& next) {
  std::vector<std::string_view> pieces;
  auto add = [&](std::string_view piece) {
    piece = trim_white_space(piece);
    if (!piece.empty()) pieces.push_back(piece);
  };
  std::size_t start = 0;
  for (auto [at, length] = next(text, start); at != std::string_view::npos;
       std::tie(at, length) = next(text, start)) {
    add(text.substr(start, at - start));
    start = at + length;
  }
  add(text.substr(start));
  return pieces;
}

// Split at every line feed and every carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  return trimmed_pieces(text, [](std::string_view t, std::size_t from) {
    return std::pair{t.find_first_of("\r\n", from), std::size_t{1}};
  });
}

// Split at every two line feeds in a row.
std::vector<std::string_view> paragraphs_of(std::string_view text) {
  return trimmed_pieces(text, [](std::string_view t, std::size_t from) {
    return std::pair{t.find("\n\n", from), std::size_t{2}};
  });
}

std::size_t chars_of(std::string_view text) { return utf8_length(text); }

// The outcome of one read on the blocking pool.
struct ReadOutcome {
  std::optional<std::string> join_failure;
  Result<FocusedText> read = FocusedText{};
};

ReadOutcome read_on_this_thread(AccessibilityReader& reader) {
  try {
    return ReadOutcome{std::nullopt, read_focused_element_text(reader)};
  } catch (const std::exception& e) {
    return ReadOutcome{e.what()};
  } catch (...) {
    return ReadOutcome{"unknown failure"};
  }
}

// How many times each text (whitespace-collapsed) occurs.
using TextCounts = std::map<std::string, std::size_t, std::less<>>;

// The capture's candidates and where each comes from: the whole text, its
// lines, its paragraphs.
enum class Cut { Whole, Line, Paragraph };
struct Candidate {
  std::string_view text;
  Cut cut;
};

std::vector<Candidate> candidates_of(std::string_view trimmed) {
  std::vector<Candidate> candidates{{trimmed, Cut::Whole}};
  for (std::string_view line : lines_of(trimmed)) candidates.push_back({line, Cut::Line});
  for (std::string_view paragraph : paragraphs_of(trimmed)) candidates.push_back({paragraph, Cut::Paragraph});
  return candidates;
}

// The pieces of the field as it stood before, by cut: a candidate equal to
// one of them (as often as it occurred) is text the user did not write.
class TextsBefore {
 public:
  explicit TextsBefore(const std::optional<std::string>& before) {
    if (!before) return;
    for (const Candidate& piece : candidates_of(trim_white_space(*before)))
      ++m_counts[static_cast<int>(piece.cut)][collapse_whitespace(piece.text)];
  }

  // Whether `collapsed`, cut as `cut`, stood there; each piece answers once.
  bool take(Cut cut, const std::string& collapsed) {
    TextCounts& counts = m_counts[static_cast<int>(cut)];
    auto found = counts.find(collapsed);
    if (found == counts.end() || found->second == 0) return false;
    --found->second;
    return true;
  }

 private:
  TextCounts m_counts[3];
};

// Whether another paste is closer to `collapsed` than this watcher's own one,
// at `own_ratio`; a later paste also when it is as close.
bool closer_to_another_paste(const std::string& collapsed, double own_ratio,
                             const std::vector<std::string>& earlier, const std::vector<std::string>& later) {
  for (const std::string& paste : earlier)
    if (similarity_ratio(paste, collapsed) > own_ratio) return true;
  for (const std::string& paste : later)
    if (similarity_ratio(paste, collapsed) >= own_ratio) return true;
  return false;
}

std::vector<std::string> collapsed_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(collapse_whitespace(text));
  return out;
}

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(AutoLearnServices services, std::int64_t transcription_id, std::string pasted_text,
          AppContext paste_ctx, std::uint64_t order)
      : m_services(std::move(services)),
        m_transcription_id(transcription_id),
        m_pasted(std::move(pasted_text)),
        m_paste_ctx(std::move(paste_ctx)),
        m_order(order) {}

  // The field is read once at once, before the user can have edited it: what
  // it holds then is no edit, and the control it is of is the one to follow.
  void start() {
    m_start = m_services.runtime->now();
    const std::optional<AppContext> present = active_app_context(*m_services.foreground);
    if (!present || present->app_id != m_paste_ctx.app_id) {
      next_tick();
      return;
    }
    runtime().run_blocking_then(
        [reader = m_services.accessibility] { return read_on_this_thread(*reader); },
        [self = shared_from_this()](ReadOutcome outcome) { self->on_start_read(std::move(outcome)); });
  }

 private:
  Runtime& runtime() { return *m_services.runtime; }

  void on_start_read(ReadOutcome outcome) {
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
    if (runtime().now() - m_start >= kAutoLearnTimeLimit) {
      if (m_latest) finalize(*m_latest);
      end(AutoLearnEnd::TimeLimit);
      return;
    }
    runtime().run_after(kAutoLearnTick, [self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    ++m_tick;
    const std::optional<AppContext> present = active_app_context(*m_services.foreground);
    if (!present || present->app_id != m_paste_ctx.app_id) {
      autolearn_out("tick {}: focus is in {} (paste was in {}); waiting for return or finalize", m_tick,
                    optional_app_form(present), log_escaped(m_paste_ctx.app_id));
      if (m_latest && collapse_whitespace(*m_latest) != collapse_whitespace(m_pasted)) {
        autolearn_out("tick {}: have a pending edit, finalizing now", m_tick);
        finalize(*m_latest);
        end(AutoLearnEnd::LeftApplication);
        return;
      }
      next_tick();
      return;
    }
    runtime().run_blocking_then(
        [reader = m_services.accessibility] { return read_on_this_thread(*reader); },
        [self = shared_from_this()](ReadOutcome outcome) { self->on_read(std::move(outcome)); });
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
    if (!contains_paste_chunk(m_pasted, captured)) {
      ++m_misses;
      const std::size_t n = chars_of(trim_white_space(m_pasted));
      autolearn_out(
          "tick {}: anchor guard rejected ({}/{}) — captured doesn't contain a {}-char chunk of the paste",
          m_tick, m_misses, kAnchorMissLimit, std::max<std::size_t>(8, n / 3));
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
    if (!m_home) m_home = std::move(element);
    if (m_latest && *m_latest == captured) {
      ++m_idle;
      autolearn_out("tick {}: idle tick {}/{}", m_tick, m_idle, kIdleThreshold);
    } else {
      if (m_idle > 0) autolearn_out("tick {}: edits resumed, idle counter reset", m_tick);
      m_idle = 0;
    }
    m_latest = std::move(captured);

    if (m_idle >= kIdleThreshold) {
      const bool differs = collapse_whitespace(*m_latest) != collapse_whitespace(m_pasted);
      autolearn_out("tick {}: idle threshold reached (differs={})", m_tick, differs);
      if (differs) finalize(*m_latest);
      end(AutoLearnEnd::Settled);
      return;
    }
    next_tick();
  }

  void finalize(const std::string& captured) {
    OtherTexts others{.before = m_before};
    if (m_services.pastes) {
      for (auto& paste : m_services.pastes->others(m_paste_ctx.app_id, m_order))
        (paste.order < m_order ? others.earlier_pastes : others.later_pastes)
            .push_back(std::move(paste.text));
    }
    autolearn_finalize(m_services, m_transcription_id, m_pasted, captured, m_paste_ctx, others);
  }

  void end(AutoLearnEnd how) {
    if (m_services.on_end) m_services.on_end(how);
  }

  const AutoLearnServices m_services;
  const std::int64_t m_transcription_id;
  const std::string m_pasted;
  const AppContext m_paste_ctx;
  const std::uint64_t m_order;
  // The field as read at the start, and the control it is of (else the one
  // of the first capture that held the paste).
  std::optional<std::string> m_before;
  std::optional<std::string> m_home;
  std::chrono::steady_clock::time_point m_start{};
  std::optional<std::string> m_latest;
  std::uint32_t m_tick = 0;
  std::uint32_t m_idle = 0;
  std::uint32_t m_misses = 0;
};

}  // namespace

std::uint64_t AutoLearnPastes::add(std::string app_id, std::string text) {
  MutexLock lock(m_mutex);
  const std::uint64_t order = m_next++;
  m_pastes.push_back({order, std::move(app_id), std::move(text)});
  while (m_pastes.size() > kRemembered) m_pastes.pop_front();
  return order;
}

std::vector<AutoLearnPastes::Paste> AutoLearnPastes::others(std::string_view app_id,
                                                            std::uint64_t self) const {
  MutexLock lock(m_mutex);
  std::vector<Paste> found;
  for (const Paste& paste : m_pastes)
    if (paste.order != self && paste.app_id == app_id) found.push_back(paste);
  return found;
}

OrderedJson to_json(const AutoLearnApplied& applied) {
  OrderedJson json = OrderedJson::object();
  json["count"] = applied.count;
  json["app"] = applied.app;
  json["sample_wrong"] = applied.sample_wrong;
  json["sample_right"] = applied.sample_right;
  return json;
}

std::string log_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode_utf8(text)) out += escape_char(c);
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool contains_paste_chunk(std::string_view pasted_text, std::string_view captured) {
  const std::string_view paste = trim_white_space(pasted_text);
  const std::string_view capture = trim_white_space(captured);
  if (paste.empty() || capture.empty()) return false;

  // Byte offset of every character of the paste, and its end.
  std::vector<std::size_t> at;
  std::size_t offset = 0;
  for (char32_t c : decode_utf8(paste)) {
    at.push_back(offset);
    std::string encoded;
    append_utf8(encoded, c);
    offset += encoded.size();
  }
  const std::size_t n = at.size();
  at.push_back(paste.size());
  if (n < kShortPaste) return capture.find(paste) != std::string_view::npos;

  const std::size_t window = std::max<std::size_t>(8, n / 3);
  const std::size_t step = window / 2;
  for (std::size_t start = 0; start + window <= n; start += step) {
    const std::string_view chunk = paste.substr(at[start], at[start + window] - at[start]);
    if (trim_white_space(chunk).empty()) continue;
    if (capture.find(chunk) != std::string_view::npos) return true;
  }
  return false;
}

bool is_plausible_length(std::size_t reference_chars, std::string_view candidate) {
  const std::size_t c = chars_of(collapse_whitespace(candidate));
  return reference_chars / 2 <= c && c <= std::max<std::size_t>(16, 2 * reference_chars);
}

std::optional<EditCandidate> candidate_edited_text(std::string_view reference, std::string_view candidate) {
  const std::string collapsed = collapse_whitespace(candidate);
  if (collapsed == reference) return std::nullopt;  // nothing was edited
  const double ratio = similarity_ratio(reference, collapsed);
  if (ratio < kAutoLearnSimilarity) return std::nullopt;
  return EditCandidate{ratio, std::string(candidate)};
}

const DiffPair& select_sample_pair(std::span<const DiffPair> pairs) {
  const DiffPair* best = nullptr;
  for (const DiffPair& pair : pairs) {
    if (trim_white_space(pair.right).empty()) continue;
    if (best == nullptr || pair.right.size() >= best->right.size()) best = &pair;
  }
  return best ? *best : pairs.front();
}

bool autolearn_finalize(const AutoLearnServices& services, std::int64_t transcription_id,
                        std::string_view pasted_text, std::string_view captured, const AppContext& paste_ctx,
                        const OtherTexts& others) {
  auto nothing_found = [] {
    autolearn_out("finalize: candidate_edited_text returned None (ratio < {} or no plausible substring)",
                  "0.85");
    return false;
  };

  const std::string reference = collapse_whitespace(pasted_text);
  if (reference.empty()) return nothing_found();
  const std::string_view trimmed = trim_white_space(captured);
  if (trimmed.empty() || chars_of(trimmed) > kLargestCapture) return nothing_found();

  // The whole capture, then its lines, then its paragraphs compete.
  TextsBefore before(others.before);
  const std::vector<std::string> earlier = collapsed_all(others.earlier_pastes);
  const std::vector<std::string> later = collapsed_all(others.later_pastes);
  const std::size_t reference_chars = chars_of(reference);
  std::optional<EditCandidate> best;
  std::size_t stood_before = 0;
  std::size_t of_others = 0;
  for (const Candidate& candidate : candidates_of(trimmed)) {
    const std::string collapsed = collapse_whitespace(candidate.text);
    if (before.take(candidate.cut, collapsed)) {
      ++stood_before;
      continue;
    }
    if (!is_plausible_length(reference_chars, candidate.text)) continue;
    auto found = candidate_edited_text(reference, candidate.text);
    if (found && closer_to_another_paste(collapsed, found->ratio, earlier, later)) {
      ++of_others;
      continue;
    }
    if (found && (!best || found->ratio >= best->ratio)) best = std::move(found);
  }
  if (stood_before > 0 || of_others > 0)
    autolearn_out(
        "finalize: passed over {} text(s) that stood in the field before and {} closer to another "
        "dictation",
        stood_before, of_others);
  if (!best) return nothing_found();

  autolearn_out("finalize: candidate matched — final_text is {} chars", chars_of(best->text));
  const std::vector<DiffPair> pairs = diff_pairs(pasted_text, best->text, kDiffContextWindow);
  autolearn_out("finalize: diff produced {} pair(s)", pairs.size());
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

  const std::int64_t now = services.unix_now ? services.unix_now() : unix_now_seconds();
  auto learned =
      learn_from_edit(*services.db, transcription_id, pasted_text, best->text, paste_ctx.app_id, now, "auto");
  if (!learned) {
    log_error("Auto-learn correction write failed: {}", log_escaped(learned.error()));
    return false;
  }
  if (*learned == 0) return false;

  log_info("Auto-learned {} correction(s) from edit in {}", *learned, log_escaped(paste_ctx.app_id));
  emit_quietly(*services.events, "learning://changed", Json(*learned));
  const DiffPair& sample = select_sample_pair(pairs);
  const AutoLearnApplied applied{*learned, paste_ctx.app_name, sample.wrong, sample.right};
  emit_ordered_quietly(*services.events, "auto-learn://applied", to_json(applied));
  return true;
}

void spawn_autolearn_watcher(const AutoLearnServices& services, std::int64_t transcription_id,
                             std::string pasted_text, std::optional<AppContext> paste_ctx) {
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
  if (profile && *profile && !(*profile)->enabled) {
    autolearn_err("profile {} has Learning disabled — skipping", log_escaped(paste_ctx->app_id));
    return;
  }
  autolearn_out("watcher spawned (paste len={} chars, target={})", chars_of(pasted_text),
                log_escaped(paste_ctx->app_id));
  const std::uint64_t order = services.pastes ? services.pastes->add(paste_ctx->app_id, pasted_text) : 0;
  auto watcher = std::make_shared<Watcher>(services, transcription_id, std::move(pasted_text),
                                           std::move(*paste_ctx), order);
  services.runtime->spawn([watcher] { watcher->start(); });
}

}  // namespace velmora
