/*
 * Checks the fixed wording that joins an argument's name, its command's name and the reason into
 * one message.
 */
#include "shell/command_args.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CommandArgs, InvalidArgsForm) {
  EXPECT_EQ(invalid_args_error("snippet", "save_snippet", "missing field `trigger`").message,
            "invalid args `snippet` for command `save_snippet`: missing field `trigger`");
}

}  // namespace
}  // namespace velmora
