// The texts of the latest pastes that their target took nothing of, kept in
// memory only, so that the toast telling of each can put its text on the
// clipboard ("Copy text"). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace velmora {

class UnfetchedPastes {
 public:
  // How many are kept; an older one's toast has long gone.
  static constexpr std::size_t kKept = 5;

  // Keeps `text`; the number its toast's action names.
  std::uint64_t keep(std::string text);
  // The text kept under `paste`; none once kKept newer ones came.
  std::optional<std::string> text_of(std::uint64_t paste) const;

 private:
  mutable Mutex m_mutex;
  std::uint64_t m_last GUARDED_BY(m_mutex) = 0;
  std::deque<std::pair<std::uint64_t, std::string>> m_kept GUARDED_BY(m_mutex);
};

}  // namespace velmora
