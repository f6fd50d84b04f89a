/*
 * Scripted doubles for the foreground window query and the accessibility reader. Each getter
 * returns, under the object's mutex, whatever the matching setter last stored, so tests can change
 * answers while another thread reads them. Alongside that, the doubles record how they were used:
 * how many foreground queries and selection reads were made, and the max_text_chars of the latest
 * texts read.
 */
#include "desktop/fake_focus.h"

#include <utility>

namespace velmora {

Result<ForegroundWindow> FakeForegroundWindowQuery::foreground_window() {
  std::lock_guard lock(m_mutex);
  // Counted before returning, so calls() includes queries that return the stored error.
  ++m_calls;
  return m_window;
}

void FakeForegroundWindowQuery::set(Result<ForegroundWindow> window) {
  std::lock_guard lock(m_mutex);
  m_window = std::move(window);
}

int FakeForegroundWindowQuery::calls() {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::optional<FocusedElementProperties> FakeAccessibilityReader::focused_element_properties() {
  std::lock_guard lock(m_mutex);
  return m_properties;
}

Result<FocusedElementTexts> FakeAccessibilityReader::focused_element_texts(std::size_t max_text_chars) {
  std::lock_guard lock(m_mutex);
  // Remembered for last_max_text_chars, so a test can check the limit the code under test asked
  // for.
  m_max_text_chars = max_text_chars;
  return m_texts;
}

void FakeAccessibilityReader::set_properties(std::optional<FocusedElementProperties> properties) {
  std::lock_guard lock(m_mutex);
  m_properties = std::move(properties);
}

void FakeAccessibilityReader::set_texts(Result<FocusedElementTexts> texts) {
  std::lock_guard lock(m_mutex);
  m_texts = std::move(texts);
}

std::optional<FocusedSelection> FakeAccessibilityReader::focused_element_selection() {
  std::lock_guard lock(m_mutex);
  // Counted even when no selection is set, so tests can tell whether the code looked at all.
  ++m_selection_reads;
  return m_selection;
}

void FakeAccessibilityReader::set_selection(std::optional<FocusedSelection> selection) {
  std::lock_guard lock(m_mutex);
  m_selection = std::move(selection);
}

int FakeAccessibilityReader::selection_reads() {
  std::lock_guard lock(m_mutex);
  return m_selection_reads;
}

std::size_t FakeAccessibilityReader::last_max_text_chars() {
  std::lock_guard lock(m_mutex);
  return m_max_text_chars;
}

}  // namespace velmora
