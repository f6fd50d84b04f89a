// One velmora per session. The first start owns a well-known name on the
// session bus; a later start finds it taken, asks the owner to show itself
// (org.freedesktop.Application.Activate) and ends. Decided before anything of
// the desktop (windows, shortcuts, the CapsLock hook) is set up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace velmora {

inline constexpr const char* kInstanceBusName = "com.velmora.app";

// The running instance's hold on the name. Main thread only.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // What a later start asks for, from now on; a request that came before is
  // handed to it at once.
  virtual void on_activate(std::function<void()> handler) = 0;
};

struct InstanceClaim {
  enum class Outcome {
    Primary,     // this process is the one instance: `instance` holds the name
    HandedOver,  // another one runs and was told (or, at login, left as it is)
    Unguarded,   // no session bus to hold the name on (`problem` says why)
  };
  Outcome outcome = Outcome::Primary;
  std::unique_ptr<SingleInstance> instance;
  std::string problem;
};

// Owns `bus_name` or hands over to its owner. `started_at_login`: a start by
// the login entry leaves a running instance alone (its window stays as it is).
// Fails when the name is taken but its owner does not answer.
Result<InstanceClaim> claim_single_instance(const std::string& bus_name, bool started_at_login);

}  // namespace velmora
