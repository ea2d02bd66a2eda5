// The frame client reading a relay server's bytes: the server-key greeting, then frames until the
// stream fails, cut into pieces of the first byte's size.
#include <cstring>
#include <memory>

#include "derp/derp.h"
#include "fuzz_input.h"

namespace {

using namespace hollin;

// A connection whose peer is the fuzz input: reads drain it piece by piece and then report end of
// stream, writes are accepted whole and dropped, and deadlines do nothing. It views the input
// without copying, so data must outlive it.
class bytesConn final : public net::Conn {
 public:
  bytesConn(std::string_view data, size_t piece) : r_(data, piece) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }

 private:
  fuzz::PieceReader r_;
};

// The key is the same in every run, so an input's outcome does not hang on a random key.
const key::NodePrivate& clientKey() {
  static const std::string raw(32, '\x11');
  static const key::NodePrivate k = key::NodePrivateFromRaw32(AsBytes(raw));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  // Taken off before the connection is built, so this byte is not part of the stream.
  size_t piece = fuzz::TakeByte(in);
  auto nc = std::make_shared<bytesConn>(in, piece);
  auto c = derp::Client::New(clientKey(), nc, std::make_unique<io::BufferedReader>(nc.get()),
                             std::make_unique<io::BufferedWriter>(nc.get()), Discard());
  if (!c.ok()) return 0;
  // Recv normally ends the loop by failing once the input runs out; the cap bounds the work per
  // input.
  for (int i = 0; i < 10000; i++) {
    auto m = (*c)->Recv();
    if (!m.ok()) break;
    if (auto* p = std::get_if<derp::ReceivedPacket>(&*m); p && p->Data.size() > derp::kMaxFrameRead) {
      fuzz::Fail("packet larger than a frame");
    }
  }
  return 0;
}
