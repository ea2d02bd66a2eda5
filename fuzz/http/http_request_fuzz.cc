// A client's HTTP/1 request, head and body, as a server reads it. The first byte sets how many
// bytes each read of the stream returns (0: as many as fit), so framing split anywhere is covered.
#include <cstdint>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/net/io.h"
#include "fuzz_input.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  size_t piece = fuzz::TakeByte(in);
  fuzz::PieceReader r(in, piece);
  net::BufferedReader br(&r);
  // Pipelined requests: as many as the stream holds.
  for (int i = 0; i < 8; i++) {
    auto req = http::ReadRequest(br, 64 << 10);
    if (!req.ok()) return 0;
    if ((*req)->Body) {
      std::vector<uint8_t> buf(512);
      for (;;) {
        auto n = (*req)->Body->Read(buf);
        if (!n.ok()) break;
      }
      (void)(*req)->Body->Close();
    }
  }
  return 0;
}
