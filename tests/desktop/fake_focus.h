// Scripted foreground window and focused element, for the tests of every
// module that asks where a dictation goes.
#pragma once

#include <mutex>
#include <optional>

#include "desktop/accessibility.h"
#include "desktop/foreground.h"

namespace velmora {

// Thread-safe.
class FakeForegroundWindowQuery final : public ForegroundWindowQuery {
 public:
  Result<ForegroundWindow> foreground_window() override;
  void set(Result<ForegroundWindow> window);
  int calls();

 private:
  std::mutex m_mutex;
  // Until set is called, every query fails, so code under test sees no window in front.
  Result<ForegroundWindow> m_window = Error{"no window is in front"};
  // Counts every foreground_window call, whether it succeeded or not.
  int m_calls = 0;
};

// Thread-safe.
class FakeAccessibilityReader final : public AccessibilityReader {
 public:
  std::optional<FocusedElementProperties> focused_element_properties() override;
  Result<FocusedElementTexts> focused_element_texts(std::size_t max_text_chars) override;

  void set_properties(std::optional<FocusedElementProperties> properties);
  void set_texts(Result<FocusedElementTexts> texts);
  std::optional<FocusedSelection> focused_element_selection() override;
  void set_selection(std::optional<FocusedSelection> selection);
  int selection_reads();
  std::size_t last_max_text_chars();

 private:
  std::mutex m_mutex;
  // Empty by default, so focused_field_info sees nothing focused until set_properties is called.
  std::optional<FocusedElementProperties> m_properties;
  // Defaults to a success holding empty texts, not an error.
  Result<FocusedElementTexts> m_texts = FocusedElementTexts{};
  // Stays zero until the first focused_element_texts call.
  std::size_t m_max_text_chars = 0;
  std::optional<FocusedSelection> m_selection;
  // Counts focused_element_selection calls, including those that found no selection.
  int m_selection_reads = 0;
};

}  // namespace velmora
