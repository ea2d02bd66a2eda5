#include "ipn/backend.h"

#include "base/fmt.h"

namespace hollin::ipn {

std::string String(State s) {
  switch (s) {
    case State::NoState: return "NoState";
    case State::InUseOtherUser: return "InUseOtherUser";
    case State::NeedsLogin: return "NeedsLogin";
    case State::NeedsMachineAuth: return "NeedsMachineAuth";
    case State::Stopped: return "Stopped";
    case State::Starting: return "Starting";
    case State::Running: return "Running";
  }
  return Sprintf("State(%d)", static_cast<int>(s));
}

}  // namespace hollin::ipn
