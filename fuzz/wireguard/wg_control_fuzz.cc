// Control messages of a received datagram through the standard binding's parser: nothing may
// crash or read past the buffer, and a kept packet information message has its fixed size.
#include <cstdint>
#include <vector>

#include "wireguard/conn/stdnetbind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so reading past it is caught.
  std::vector<uint8_t> b(data, data + size);
  hollin::conn::ReceiveControl rc = hollin::conn::ParseReceiveControl(b);
  const size_t n = rc.pktinfo.size();
  return n == 0 || n == 32 || n == 40 ? 0 : 1;
}
