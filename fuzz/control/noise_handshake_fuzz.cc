// The server's answer to our initiation: response, error or anything else.
#include <cstdint>
#include <memory>

#include "control/controlbase/conn.h"
#include "fuzz_conn.h"

using namespace hollin;

// Starts a client handshake with keys made once per process, then feeds the input as the server's
// reply, in pieces of 1 to 7 bytes, and tries one read if the handshake completes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const key::MachinePrivate machine = key::NewMachine();
  static const key::MachinePublic control = key::NewMachine().Public();
  auto d = controlbase::ClientDeferred(machine, control, 148);
  if (!d.ok()) return 0;
  auto raw = std::make_shared<fuzz::bytesConn>(std::span(data, size), size % 7 + 1);
  auto c = d->Continue(Background(), raw);
  if (c.ok()) {
    std::array<uint8_t, 64> buf;
    (void)(*c)->Read(buf);
  }
  return 0;
}
