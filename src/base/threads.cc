#include "base/threads.h"

#include <cstdlib>

#include "base/log.h"

namespace velmora {

void abort_called_off_its_thread(const char* member, const char* runner) {
  log_error("fatal: {} called off its thread ({} does not run this task)", member, runner);
  std::abort();
}

}  // namespace velmora
