// The server-info record: the input, sealed from the server key when its first byte is even (so
// the JSON inside is reached), else taken as the raw nonce and box.
#include <string>

#include "derp/derp.h"
#include "fuzz_input.h"

namespace {

using namespace hollin;

const key::NodePrivate& keyOf(char c) {
  static const std::string a(32, '\x11'), b(32, '\x22');
  static const key::NodePrivate ka = key::NodePrivateFromRaw32(AsBytes(a));
  static const key::NodePrivate kb = key::NodePrivateFromRaw32(AsBytes(b));
  return c == 'a' ? ka : kb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  bool seal = (fuzz::TakeByte(in) & 1) == 0;
  const key::NodePrivate& client = keyOf('a');
  const key::NodePrivate& server = keyOf('b');
  Bytes payload(in.begin(), in.end());
  if (seal) {
    auto s = server.SealTo(client.Public(), payload);
    if (!s.ok()) fuzz::Fail("seal refused");
    payload = std::move(*s);
  }
  auto info = derp::ParseServerInfo(client, server.Public(), payload);
  if (seal && info.ok() && in.size() > derp::kMaxInfoLen) fuzz::Fail("long info accepted");
  return 0;
}
