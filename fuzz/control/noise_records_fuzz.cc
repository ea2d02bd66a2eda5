// Transport records from the network: headers, lengths, types and ciphertexts of any shape.
#include <array>
#include <cstdint>
#include <memory>

#include "control/controlbase/conn.h"
#include "fuzz_conn.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the read chunking and the caller's buffer size.
  size_t chunk = size_t(data[0]) * 17 + 1;
  size_t bufSize = size_t(data[1]) * 19;
  static const std::array<uint8_t, 32> k1{1}, k2{2};
  controlbase::transportKeys keys{*crypto::ChaCha20Poly1305::New(k1), *crypto::ChaCha20Poly1305::New(k2), {}};
  auto raw = std::make_shared<fuzz::bytesConn>(std::span(data + 2, size - 2), chunk);
  controlbase::Conn c(raw, 148, key::MachinePublic(), std::move(keys));
  std::vector<uint8_t> buf(bufSize);
  for (int i = 0; i < 10000; i++) {
    auto r = c.Read(buf);
    if (!r.ok()) {
      // A dead receive direction stays dead; an oversized record keeps failing.
      (void)c.Read(buf);
      break;
    }
    if (bufSize == 0 && i > 16) break;
  }
  (void)c.Write(std::span(data, std::min<size_t>(size, 9000)));
  return 0;
}
