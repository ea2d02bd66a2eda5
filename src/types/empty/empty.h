// A record without fields: a present-or-absent marker, written as {}.
#pragma once

#include "base/record.h"

namespace hollin::empty {

struct Message {
  HOLLIN_RECORD(Message, "empty.Message")
  bool operator==(const Message&) const = default;
};

}  // namespace hollin::empty
