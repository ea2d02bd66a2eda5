// Decrypted packets from a peer through the wrapper's inbound path: whatever they hold, the path
// answers pings, rejects and advertisements without crashing or reading outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "net/cvtun/cvtun.h"
#include "wgengine/filter/filter.h"

using namespace hollin;

namespace {

struct Rig {
  Rig() {
    w = cvtun::Wrapper::Wrap(Discard(), cvtun::NewFake(), reg, bus);
    static const std::vector<netip::Prefix> local = {netip::MustParsePrefix("100.64.0.0/10"),
                                                     netip::MustParsePrefix("fd7a:115c:a1e0::/48")};
    w->SetFilter(filter::New({}, nullptr, &local, nullptr, nullptr, Discard()));
    w->SetDiscoKey(key::DiscoPublic());
    w->PeerAPIPort.Set([](netip::Addr) { return std::pair<uint16_t, bool>{8080, true}; });
    w->Start();
    // Plays WireGuard's reader, so the pongs and rejects the packets cause never back up.
    std::thread([this] {
      for (;;) w->Read(slab, pk);
    }).detach();
  }
  usermetric::Registry reg;
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<cvtun::Wrapper> w;
  std::vector<uint8_t> slab = std::vector<uint8_t>(65536 + 256);
  std::vector<tun::ReadPacket> pk = std::vector<tun::ReadPacket>(128);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  std::vector<uint8_t> buf(16 + size);
  if (size > 0) std::memcpy(buf.data() + 16, data, size);
  std::span<uint8_t> one[1] = {buf};
  rig->w->Write(one, 16, std::array<uint8_t, 32>{});
  return 0;
}
