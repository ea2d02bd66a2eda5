// The notification stream as the local API client reads it: values framed one at a time, each
// decoded into a notification, with the input handed out in small pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/decoder.h"
#include "fuzz_input.h"
#include "ipn/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  hollin::fuzz::PieceReader r(in, data[0] % 17);
  hollin::json::Decoder dec(r);
  dec.SetMaxValueSize(4096);
  for (int i = 0; i < 1000; ++i) {
    auto v = dec.NextValue();
    if (!v.ok()) break;
    hollin::ipn::Notify n;
    (void)hollin::json::Unmarshal(*v, n);
  }
  return 0;
}
