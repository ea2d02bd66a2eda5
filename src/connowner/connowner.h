// Who is on the other end of a local connection.
#pragma once

#include <string>

#include "base/net/conn.h"
#include "base/result.h"

namespace hollin::connowner {

struct Creds {
  int pid = 0;
  std::string uid;  // decimal
};

// The peer's process and user ID of a Unix-socket connection; "unsupported connection type" for
// any other connection.
Result<Creds> Get(const net::Conn& c);

}  // namespace hollin::connowner
