// The decoder and the Geneve codec against packets scapy builds and dissects
// (tests/net/packet/scapy_cases.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/record.h"
#include "base/strconv.h"
#include "net/packet/geneve.h"
#include "net/packet/packet.h"
#include "support/python_cases.h"

namespace hollin::packet {
namespace {

// One JSON line of the script's output. A "geneve" case is checked on version, control, proto, vni
// and hex. Other kinds are checked on the IP and transport fields.
struct ScapyCase {
  std::string kind, name, hex;
  int version = 0, proto = 0;
  std::string src, dst;
  // A negative transport or payload turns that size check off. The default is -1 and not 0 because
  // 0 is a real size to check.
  int sport = 0, dport = 0, flags = 0, transport = -1, payload = -1;
  bool control = false;
  int64_t vni = 0;
  HOLLIN_RECORD(ScapyCase, "packet.ScapyCase",
                HOLLIN_FIELD(kind), HOLLIN_FIELD(name), HOLLIN_FIELD(hex),
                HOLLIN_FIELD(version), HOLLIN_FIELD(proto), HOLLIN_FIELD(src),
                HOLLIN_FIELD(dst), HOLLIN_FIELD(sport), HOLLIN_FIELD(dport),
                HOLLIN_FIELD(flags), HOLLIN_FIELD(transport), HOLLIN_FIELD(payload),
                HOLLIN_FIELD(control), HOLLIN_FIELD(vni))
};

std::vector<ScapyCase> LoadCases() {
  bool ok = false;
  auto lines = testsupport::PythonLines("tests/net/packet/scapy_cases.py", &ok);
  EXPECT_TRUE(ok) << "python3-scapy missing? (scripts/bootstrap installs it)";
  std::vector<ScapyCase> out;
  for (const auto& line : lines) {
    ScapyCase sc;
    // A line that does not parse fails the test, but its case is still kept, so the loop over the
    // remaining cases goes on.
    if (Error e = json::Unmarshal(line, sc)) ADD_FAILURE() << e.Message() << ": " << line;
    out.push_back(sc);
  }
  return out;
}

// An invalid address becomes "", which matches a case whose src or dst is empty.
std::string AddrText(const netip::AddrPort& ap) {
  return ap.Addr().IsValid() ? ap.Addr().String() : "";
}

TEST(Scapy, DecodeAndGeneveAgree) {
  auto cases = LoadCases();
  // Without a minimum count, an empty list would skip the loop and the test would pass having
  // checked nothing.
  ASSERT_GT(cases.size(), 40u) << "python3-scapy missing? (scripts/bootstrap installs it)";
  // One Parsed serves all the packets, so a field left over from the previous case shows up as a
  // mismatch.
  Parsed q;
  for (const auto& c : cases) {
    auto raw = HexDecode(c.hex);
    ASSERT_TRUE(raw.ok()) << c.name;
    Bytes b = *raw;
    if (c.kind == "geneve") {
      GeneveHeader g;
      // An Error converts to true on failure, so ASSERT_FALSE here means the header decoded.
      ASSERT_FALSE(g.Decode(b)) << c.name;
      EXPECT_EQ(g.Version, c.version) << c.name;
      EXPECT_EQ(g.Control, c.control) << c.name;
      EXPECT_EQ(g.Protocol, c.proto) << c.name;
      EXPECT_EQ(g.VNI.Get(), uint32_t(c.vni)) << c.name;
      // The round trip compares the whole input, so a geneve case's hex must be exactly the 8-byte
      // header, with no options or inner packet after it.
      Bytes ours(8);
      ASSERT_FALSE(g.Encode(ours)) << c.name;
      EXPECT_EQ(HexEncode(ours), c.hex) << c.name;
      continue;
    }
    q.Decode(b);
    EXPECT_EQ(q.IPVersion, c.version) << c.name;
    EXPECT_EQ(int(uint8_t(q.IPProto)), c.proto) << c.name;
    EXPECT_EQ(AddrText(q.Src), c.src) << c.name;
    EXPECT_EQ(AddrText(q.Dst), c.dst) << c.name;
    EXPECT_EQ(q.Src.Port(), c.sport) << c.name;
    EXPECT_EQ(q.Dst.Port(), c.dport) << c.name;
    EXPECT_EQ(q.TCPFlags, c.flags) << c.name;
    if (c.transport >= 0) {
      EXPECT_EQ(int(q.Transport().size()), c.transport) << c.name;
    }
    if (c.payload >= 0) {
      EXPECT_EQ(int(q.Payload().size()), c.payload) << c.name;
    }
  }
}

}  // namespace
}  // namespace hollin::packet
