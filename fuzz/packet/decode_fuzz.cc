// One packet through the decoder, its accessors, the CVMP readers, both filter directions and an
// address rewrite. The input is copied to a buffer of exactly its size, so a read past the end
// is caught.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"

using namespace hollin;

namespace {

const filter::Filter& TheFilter() {
  static const std::shared_ptr<filter::Filter> f = [] {
    vellcfg::FilterRule r;
    r.SrcIPs = std::vector<std::string>{"100.64.0.0/10", "fd7a:115c:a1e0::/48"};
    r.DstPorts = {{"*", std::nullopt, {22, 443}}};
    static const std::vector<netip::Prefix> local = {netip::MustParsePrefix("0.0.0.0/0"),
                                                     netip::MustParsePrefix("::/0")};
    return filter::New(filter::MatchesFromFilterRules({r}).first, nullptr, &local, &local,
                       nullptr, Discard());
  }();
  return *f;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  std::copy(data, data + size, buf.get());
  std::span<uint8_t> b(buf.get(), size);
  packet::Parsed q;
  q.Decode(b);
  const auto t = q.Transport();
  const auto p = q.Payload();
  Check(t.empty() || (t.data() >= b.data() && t.data() + t.size() <= b.data() + b.size()));
  Check(p.empty() || (p.data() >= b.data() && p.data() + p.size() <= b.data() + b.size()));
  (void)q.String();
  (void)q.IsEchoRequest();
  (void)q.IsEchoResponse();
  (void)q.IsError();
  (void)q.EchoIDSeq();
  if (q.IPProto == ipproto::CVMP) {
    (void)q.AsCorvaneRejectedHeader();
    (void)q.AsCVMPPing();
    (void)q.AsCVMPPong();
    (void)q.AsCVMPDiscoAdvertisement();
  }
  const auto& f = TheFilter();
  (void)f.RunIn(q, 0);
  (void)f.RunOut(q, 0);
  if (q.IPVersion == 4) {
    checksum::UpdateDstAddr(q, netip::AddrFrom4({10, 1, 2, 3}));
  } else if (q.IPVersion == 6) {
    checksum::UpdateSrcAddr(q, netip::MustParseAddr("fd00::1"));
  }
  return 0;
}
