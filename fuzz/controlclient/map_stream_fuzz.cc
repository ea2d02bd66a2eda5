// A map stream from the coordination server: frames read in pieces, each payload compressed as
// the server would and handed through decoding into a map session that merges it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/controlclient/mapsession.h"
#include "fuzz_input.h"
#include "util/zstdframe/zstdframe.h"

using namespace hollin;
using namespace hollin::controlclient;

namespace {

class Sink final : public NetmapUpdater, public NetmapDeltaUpdater, public PacketFilterUpdater, public UserProfileUpdater {
 public:
  void UpdateFullNetmap(NetworkMapPtr nm) override {
    if (!nm) abort();
    (void)nm->VeryConcise();
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>&) override { return flip = !flip; }
  bool UpdatePacketFilter(FilterRulesPtr, FilterMatchesPtr) override { return true; }
  bool UpdateUserProfiles(const UserProfiles&) override { return true; }
  bool flip = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // A frame's announced length is the sender's claim: the buffer may grow only with the bytes
  // that came (doubling from one 64 KiB chunk).
  const size_t bound = 2 * rest.size() + 64 * 1024;
  fuzz::PieceReader r(rest, piece);
  Sink sink;
  mapSession s(key::NewNode(), &sink, std::make_shared<controlknobs::Knobs>());
  Bytes buf;
  bool first = true;
  for (;;) {
    Error e = readMapResponseMessage(r, buf);
    if (buf.capacity() > bound) abort();
    if (e) break;
    Bytes z = zstdframe::AppendEncode(Bytes(), buf, {zstdframe::FastestCompression});
    vellcfg::MapResponse m;
    if (s.decodeMsg(z, m)) continue;
    if (m.KeepAlive) continue;
    if (first && !m.Node) continue;
    first = false;
    (void)s.HandleNonKeepAliveMapResponse(Background(), m);
  }
  return 0;
}
