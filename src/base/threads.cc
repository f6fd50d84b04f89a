#include "base/threads.h"

#include <cstdlib>

#include "base/log.h"

namespace velmora {

void ThreadAffinity::check([[maybe_unused]] const char* what) const {
#ifndef NDEBUG
  if (is_current()) return;
  log_fatal("{} called off its thread", what);
  std::abort();
#endif
}

}  // namespace velmora
