// The command dispatcher: every call from a page names a command, carries a
// payload of named arguments and is answered exactly once, with the command's
// JSON result or its error text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/strand.h"
#include "shell/command_args.h"
#include "shell/command_call.h"

namespace velmora {

class Dispatcher {
 public:
  // A synchronous body runs on the calling (main) thread and answers before
  // invoke_command returns.
  using SyncBody = std::function<CommandAnswer(const CommandArgs&)>;
  // An asynchronous body runs as a task and answers the call itself.
  using AsyncBody = std::function<void(CommandCall)>;

  explicit Dispatcher(Runtime& runtime) : m_runtime(runtime) {}

  // A name is registered once, sync or async: a second registration is a
  // fault of the program, so it is logged and the process aborts at start-up
  // rather than one body silently shadowing the other.
  void add_sync(std::string name, SyncBody body);
  void add_async(std::string name, AsyncBody body);
  // A body that waits on the disk (a database read or write, with its sync
  // under a busy disk): it runs as a task, after every such call made before
  // it, so that the main loop (and the keys and clicks it carries) never waits
  // for the disk, and two saves of one record never swap.
  void add_in_order(std::string name, SyncBody body);

  // Every registered name, in byte order.
  std::vector<std::string> command_names() const;

  // False only when no command has this exact name (the shell then answers
  // the call itself).
  bool invoke_command(CommandCall call);

 private:
  void claim(const std::string& name) const;

  Runtime& m_runtime;
  std::map<std::string, SyncBody, std::less<>> m_sync;
  std::map<std::string, AsyncBody, std::less<>> m_async;
  std::map<std::string, SyncBody, std::less<>> m_ordered;
  Strand m_in_order{m_runtime};  // last: its tasks use the bodies above
};

}  // namespace velmora
