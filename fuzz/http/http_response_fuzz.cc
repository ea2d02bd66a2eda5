// A server's HTTP/1 response, head and body, as a client reads it. The first byte sets how many
// bytes each read returns (0: as many as fit); the second whether the request was a HEAD.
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
  http::Request head;
  head.Method = (fuzz::TakeByte(in) & 1) ? "HEAD" : "GET";
  fuzz::PieceReader r(in, piece);
  net::BufferedReader br(&r);
  for (int i = 0; i < 8; i++) {
    auto resp = http::ReadResponse(br, &head, 64 << 10);
    if (!resp.ok()) return 0;
    if ((*resp)->Body) {
      std::vector<uint8_t> buf(512);
      for (;;) {
        auto n = (*resp)->Body->Read(buf);
        if (!n.ok()) break;
      }
      (void)(*resp)->Body->Close();
    }
    if ((*resp)->StatusCode == 101) return 0;
  }
  return 0;
}
