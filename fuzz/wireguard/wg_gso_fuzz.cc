// GSOSplit on arbitrary packets and options: every record it reports lies inside the slab, and
// the count never exceeds the records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wireguard/tun/offload.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  tun::GSOOptions o;
  o.GSOType = tun::GSOType(data[0] % 5);
  o.HdrLen = uint16_t(data[1] | data[2] << 8);
  o.CsumStart = uint16_t(data[3] | data[4] << 8);
  o.CsumOffset = uint16_t(data[5] % 32);
  o.GSOSize = uint16_t(data[6] | data[7] << 8);
  o.NeedsCsum = data[8] & 1;
  const int spacing = data[9] % 64;
  const size_t records = data[10] % 70;
  const size_t slabLen = size_t(data[11]) * 256;
  const std::span<const uint8_t> pkt(data + 12, size - 12);
  std::vector<uint8_t> slab(slabLen);
  std::vector<tun::ReadPacket> recs(records);
  tun::Batch b = tun::GSOSplit(pkt, o, slab, recs, spacing);
  if (b.n < 0 || size_t(b.n) > records) std::abort();
  for (int i = 0; i < b.n; i++) {
    if (recs[i].Offset < 0 || recs[i].Size < 0 ||
        size_t(recs[i].Offset + recs[i].Size) > slab.size()) {
      std::fprintf(stderr, "record %d outside the slab\n", i);
      std::abort();
    }
  }
  return 0;
}
