// A global-shortcut facility for tests: it parses like the real one, refuses
// combinations it holds or that "another program" holds, logs every call and
// lets the test press and release a registered shortcut.
#pragma once

#include <map>
#include <set>

#include "shell/shortcuts.h"

namespace velmora::testing {

class FakeShortcuts final : public GlobalShortcuts {
 public:
  std::set<std::string> held_elsewhere;  // texts another program holds
  std::vector<std::string> calls;        // "register X", "unregister X"

  Result<void> register_shortcut(const std::string& text, ShortcutHandler handler) override {
    calls.push_back("register " + text);
    VELMORA_ASSIGN_OR_RETURN(auto parsed, parse_shortcut(text));
    if (held_elsewhere.contains(text)) return fail("the shortcut {} is held by another program", text);
    for (const auto& [held, entry] : m_held)
      if (entry.combination == parsed) return fail("the shortcut {} is already registered", text);
    m_held[text] = {parsed, std::move(handler)};
    return success();
  }

  Result<void> unregister_shortcut(const std::string& text) override {
    calls.push_back("unregister " + text);
    if (m_held.erase(text) == 0) return fail("the shortcut {} is not registered", text);
    return success();
  }

  void use_raw_keys() override { calls.push_back("use raw keys"); }
  void on_raw_key(const RawKeyEvent&) override {}
  void suspend_grabs(bool suspended) override { calls.push_back(suspended ? "suspend" : "resume"); }

  std::set<std::string> held() const {
    std::set<std::string> texts;
    for (const auto& [text, entry] : m_held) texts.insert(text);
    return texts;
  }

  bool fire(const std::string& text, ShortcutState state) {
    const auto it = m_held.find(text);
    if (it == m_held.end()) return false;
    it->second.handler(state);
    return true;
  }

 private:
  struct Entry {
    KeyCombination combination;
    ShortcutHandler handler;
  };
  std::map<std::string, Entry> m_held;
};

}  // namespace velmora::testing
