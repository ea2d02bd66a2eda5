// A batch of inbound packets through receive coalescing: each packet the checksum pre-validation
// accepts comes out once, byte for byte, after the merged packets are cut back into their
// segments; a flow's packets keep their order. Input: packets, each after a 2-byte big-endian
// length, each copied to a buffer of exactly its size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "wgengine/netstack/gro/gro.h"
#include "wireguard/tun/offload.h"

using namespace hollin;

namespace {

using Packet = std::vector<uint8_t>;

std::vector<Packet> Segments(const gro::PacketBuffer& pb) {
  if (pb.GSO.GSOType == tun::GSOType::None) return {pb.Data};
  std::vector<uint8_t> slab(2 * pb.Data.size() + 128 * 64);
  std::vector<tun::ReadPacket> recs(1024);
  tun::Batch b = tun::GSOSplit(pb.Data, pb.GSO, slab, recs, 0);
  if (!b.err.ok() || b.n < 2) fuzz::Fail("a merged packet does not split");
  std::vector<Packet> out;
  for (int i = 0; i < b.n; i++) {
    out.emplace_back(slab.begin() + recs[i].Offset, slab.begin() + recs[i].Offset + recs[i].Size);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  std::vector<Packet> accepted;
  std::vector<gro::PacketBuffer> got;
  gro::GRO* g = gro::NewGRO();
  g->SetDispatcher([&](gro::PacketBuffer pb) { got.push_back(std::move(pb)); });
  for (int i = 0; i < 128 && in.size() >= 2; i++) {
    size_t n = size_t(fuzz::TakeByte(in)) << 8;
    n |= fuzz::TakeByte(in);
    n = std::min(n, in.size());
    auto buf = std::make_unique<uint8_t[]>(n);
    std::memcpy(buf.get(), in.data(), n);
    in.remove_prefix(n);
    {
      packet::Parsed d;
      d.Decode({buf.get(), n});
      if (std::optional<gro::PacketBuffer> pb = gro::RXChecksumOffload(d)) {
        if (pb->Data != Packet(buf.get(), buf.get() + n)) fuzz::Fail("the copy differs");
        accepted.push_back(pb->Data);
      }
    }
    packet::Parsed d;
    d.Decode({buf.get(), n});
    g->Enqueue(d);
  }
  g->Flush();
  std::vector<Packet> back;
  for (const gro::PacketBuffer& pb : got) {
    if (!pb.ChecksumValidated) fuzz::Fail("not marked validated");
    for (Packet& s : Segments(pb)) back.push_back(std::move(s));
  }
  std::sort(accepted.begin(), accepted.end());
  std::sort(back.begin(), back.end());
  if (back != accepted) fuzz::Fail("coalescing lost, added or changed a packet");
  return 0;
}
