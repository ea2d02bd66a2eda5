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
  // Lengths beyond the input would only make the reader allocate and then fail.
  for (size_t off = 0; off + 4 <= rest.size();) {
    uint32_t n = uint8_t(rest[off]) | uint8_t(rest[off + 1]) << 8 | uint8_t(rest[off + 2]) << 16 |
                 uint32_t(uint8_t(rest[off + 3])) << 24;
    if (n > rest.size() - off - 4) return 0;
    off += 4 + n;
  }
  fuzz::PieceReader r(rest, piece);
  Sink sink;
  mapSession s(key::NewNode(), &sink, std::make_shared<controlknobs::Knobs>());
  Bytes buf;
  bool first = true;
  while (!readMapResponseMessage(r, buf)) {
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
