// One stack packet buffer with fuzzed segmentation options through the conversion and the split,
// with and without an address rewrite, in place and from a separate buffer: an error or segments
// inside the slab, never a read or write outside it. Segments cut from a packet whose options
// match its headers must carry valid lengths and checksums.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "net/cvtun/gso.h"
#include "net/packet/checksum/checksum.h"

using namespace hollin;

namespace {

// Checks one cut segment as a receiver would: header present, IPv4 header sum, length field, then
// the transport sum seeded with the pseudo-header. An ipLen of 40 selects IPv6; any other value is
// treated as a 20-byte IPv4 header.
void CheckSegment(std::span<const uint8_t> s, size_t ipLen, uint8_t proto) {
  const bool v6 = ipLen == 40;
  if (s.size() < ipLen) fuzz::Fail("segment shorter than its network header");
  if (!v6 && !checksum::Verify(s.first(20))) fuzz::Fail("IPv4 header checksum");
  // The IPv6 length field leaves out the 40-byte header while the IPv4 one counts it: a 60-byte
  // IPv6 segment stores 20, a 60-byte IPv4 segment stores 60.
  const size_t total = v6 ? 40 + checksum::Load16(&s[4]) : checksum::Load16(&s[2]);
  if (total != s.size()) fuzz::Fail("IP length");
  const std::span<const uint8_t> t = s.subspan(ipLen);
  // Source and destination lie side by side, 16 bytes each from offset 8 in IPv6 and 4 bytes each
  // from offset 12 in IPv4, so halving the span separates them.
  const std::span<const uint8_t> a = v6 ? s.subspan(8, 32) : s.subspan(12, 8);
  const size_t half = a.size() / 2;
  const uint16_t pseudo =
      checksum::PseudoHeaderSum(proto, a.first(half), a.subspan(half), uint32_t(t.size()));
  if (!checksum::Verify(t, pseudo)) fuzz::Fail("transport checksum");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  const uint8_t mode = fuzz::TakeByte(in);
  cvtun::StackGSO g;
  g.Type = cvtun::StackGSOType(mode & 3);
  g.NeedsCsum = (mode & 4) != 0;
  const bool map = (mode & 8) != 0;
  const bool inPlace = (mode & 16) != 0;
  g.CsumOffset = fuzz::TakeByte(in);
  g.MSS = uint16_t(fuzz::TakeByte(in) << 8 | fuzz::TakeByte(in));
  g.L3HdrLen = fuzz::TakeByte(in);
  const int spacing = fuzz::TakeByte(in) & 0x7f;
  const size_t nrecs = (fuzz::TakeByte(in) & 0x3f) + 1;

  // With spacing 16, 3 records and 100 input bytes this is 16*4 + 200 + 192 = 456 bytes.
  const size_t slabLen = size_t(spacing) * (nrecs + 1) + 2 * in.size() + 64 * nrecs;
  auto slab = std::make_unique<uint8_t[]>(slabLen);
  std::vector<tun::ReadPacket> recs(nrecs);
  std::unique_ptr<uint8_t[]> own;
  std::span<uint8_t> pkt;
  if (inPlace && size_t(spacing) + in.size() <= slabLen) {
    std::memcpy(slab.get() + spacing, in.data(), in.size());
    pkt = {slab.get() + spacing, in.size()};
  } else {
    // An allocation of exactly the packet's size, so a read past its end leaves the buffer instead
    // of landing in the slab.
    own = std::make_unique<uint8_t[]>(in.size());
    std::memcpy(own.get(), in.data(), in.size());
    pkt = {own.get(), in.size()};
  }
  const bool v6 = !pkt.empty() && pkt[0] >> 4 == 6;
  // Worked out before the split, which may overwrite pkt when it lies in the slab. 0x45 is IPv4
  // with a 20-byte header, and 16 is where TCP keeps its checksum.
  const bool headersMatch = !pkt.empty() &&
                            ((g.Type == cvtun::StackGSOType::TCPv4 && pkt[0] == 0x45 &&
                              g.L3HdrLen == 20) ||
                             (g.Type == cvtun::StackGSOType::TCPv6 && v6 && g.L3HdrLen == 40)) &&
                            g.CsumOffset == 16;
  cvtun::AddrMapFunc mapAddrs;
  if (map) {
    mapAddrs = [v6](packet::Parsed& p) {
      // The rewrite needs the parsed version to agree with the packet's first nibble; IPv4 changes
      // the source, IPv6 the destination.
      if (p.IPVersion == 4 && !v6) checksum::UpdateSrcAddr(p, netip::MustParseAddr("100.99.1.2"));
      if (p.IPVersion == 6 && v6) checksum::UpdateDstAddr(p, netip::MustParseAddr("fd7a::9"));
    };
  }
  tun::Batch b = cvtun::SplitStackPacket(pkt, g, mapAddrs, {slab.get(), slabLen}, recs, spacing);
  if (b.n < 0 || size_t(b.n) > nrecs) fuzz::Fail("segment count");
  // Only an empty packet may give neither a segment nor an error.
  if (b.n == 0 && b.err.ok() && !pkt.empty()) fuzz::Fail("nothing cut and no error");
  for (int i = 0; i < b.n; i++) {
    const tun::ReadPacket r = recs[i];
    // Each segment must also leave at least spacing bytes free before it.
    if (r.Offset < spacing || r.Size < 0 || size_t(r.Offset + r.Size) > slabLen)
      fuzz::Fail("segment outside the slab");
  }
  if (headersMatch && b.n > 1) {
    for (int i = 0; i < b.n; i++) {
      // headersMatch admits only TCP, protocol 6, with L3HdrLen 20 or 40, which is what
      // CheckSegment expects.
      CheckSegment({slab.get() + recs[i].Offset, size_t(recs[i].Size)}, g.L3HdrLen, 6);
    }
  }
  return 0;
}
