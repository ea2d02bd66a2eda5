// The local backend's states.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hollin::ipn {

// Written in JSON as its number.
enum class State : int {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6,
};

// The state's name; "State(%d)" for a value outside the seven.
std::string String(State s);

}  // namespace hollin::ipn
