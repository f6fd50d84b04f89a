/*
 * Catches every exception, not only std::exception, logging it under the runner's name instead of
 * rethrowing.
 */
#include "base/runtime.h"

#include "base/exception_text.h"
#include "base/log.h"

namespace velmora {

void run_task_caught(const PostedTask& task, std::string_view runner) {
  try {
    task();
  } catch (...) {
    log_error("{} task failed: {}", runner, exception_text(std::current_exception()));
  }
}

}  // namespace velmora
